# openbsd-inetd with the shipped inetd.conf line: its port and program filled
# in, and its rate (nowait.N, the most processes in one minute) raised above
# what the benchmark starts in a minute, so that the figure is the cost of
# each request, not the limit. Its package conflicts with xinetd's, so
# scripts/test.sh unpacks it into build-packages/; -l logs each connection,
# as the file's comments advise, and -i keeps it in the foreground.
config deploy/inetd.conf.in
set ^127\.0\.0\.1:(\d+)\s $port
set ^127\.0\.0\.1:\d+\s.*\s(\S+)\s+wickerferry$ $program
set \snowait\.(\d+)\s 100000000
build-packages/openbsd-inetd/usr/sbin/inetd -i -l $config
