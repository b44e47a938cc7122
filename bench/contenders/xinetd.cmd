# xinetd with the shipped service file: its port and program filled in, and
# its limits raised above what the benchmark sends, so that the figure is
# the cost of each request, not the limit. The benchmark is one client
# address at up to 256 connections at once and many thousand connections a
# second; the shipped per_source, instances and cps are sized for browsers
# (see the file's comments) and would refuse part of it. Each connection
# still logs its START and EXIT lines, as shipped.
config deploy/wickerferry.xinetd.in
set ^\s*port\s*=\s*(\d+)$ $port
set ^\s*server\s*=\s*(\S+)$ $program
set ^\s*instances\s*=\s*(\S+)$ UNLIMITED
set ^\s*per_source\s*=\s*(\S+)$ UNLIMITED
set ^\s*cps\s*=\s*(.+)$ 1000000 1
xinetd -dontfork -pidfile $dir/xinetd.$port.pid -f $config
