# The plot of one benchmark run, drawn by bench/report.py:
#   gnuplot -e 'out="DIR/results.png"; requests="REQUESTS.dat"; transfers="TRANSFERS.dat"' bench/plot.gp
# REQUESTS.dat: a header line "c NAME...", then a concurrency and each
# contender's requests/s per line. TRANSFERS.dat: a header line "kind NAME...",
# then a transfer kind (quoted) and each contender's MiB/s per line.
set terminal pngcairo size 1200,500 font ",10"
set output out
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set grid ytics
set title "Requests per second, 1 KiB response, one connection each (log scale)"
set xlabel "concurrency"
set logscale y
set yrange [10:*]
plot for [i=2:6] requests using i:xtic(1) title columnheader(i) linecolor i-1
set title "Bytes per second (MiB/s)"
set xlabel ""
unset logscale y
set yrange [0:*]
# a direct transfer has the colour of nginx answering directly
plot for [i=2:6] transfers using i:xtic(1) title columnheader(i) \
    linecolor (i == 2 ? 5 : i - 2)
unset multiplot
