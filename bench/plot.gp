# The plot of one benchmark run, drawn by bench/report.py:
#   gnuplot -e 'out="results.png"; requests="R"; request_columns=C; spread="S";
#               spread_columns=D; transfers="T"; transfer_columns=E' bench/plot.gp
# R: a header line "c NAME...", then a concurrency and each contender's
# requests/s per line (C columns in all). S: a header line "N c=LEVEL...", then
# a number of instances and the requests/s at each concurrency per line (D
# columns; 0 when the spread was not measured). T: a header line
# "kind NAME...", then a transfer kind (quoted) and each contender's MiB/s (E
# columns). A panel whose count of columns is 0 is left out.
panels = (request_columns > 0) + (spread_columns > 0) + (transfer_columns > 0)
set terminal pngcairo size 600 * panels, 500 font ",10"
set output out
set multiplot layout 1, panels
set key top left
set grid xtics ytics

if (request_columns > 0) {
    set title "Requests per second against concurrency, 1 KiB response, one connection each"
    set xlabel "concurrency (wrk connections)"
    set ylabel "requests/s"
    set logscale xy 2
    set format y "%.0f"
    set xrange [0.8:*]
    plot for [i=2:request_columns] requests using 1:i with linespoints linecolor i-1 \
        pointtype 4 + (i % 6) title columnheader(i)
}

if (spread_columns > 0) {
    set title "wickerferry under N tcpservers behind one address"
    set xlabel "tcpserver instances (N)"
    set ylabel "requests/s"
    set logscale x 2
    set xrange [0.8:*]
    unset logscale y
    set yrange [0:*]
    plot for [i=2:spread_columns] spread using 1:i with linespoints pointtype 7 \
        title columnheader(i)
}

if (transfer_columns > 0) {
    unset logscale
    set format y "%g"
    set xrange [*:*]
    set yrange [0:*]
    set grid noxtics ytics
    set style data histograms
    set style histogram clustered gap 1
    set style fill solid 0.8 border -1
    set title "Bytes per second (MiB/s)"
    set xlabel ""
    set ylabel "MiB/s"
    plot for [i=2:transfer_columns] transfers using i:xtic(1) title columnheader(i) \
        linecolor i-1
}
unset multiplot
