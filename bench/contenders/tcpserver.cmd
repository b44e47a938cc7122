# ucspi-tcp's tcpserver: one accept loop, a fork and an exec per connection.
# -R -H: no ident query and no reverse lookup of the client; -l 0: no lookup
# of its own name either; -c 1024: up to 1024 connections at once; -b 1024:
# a listen backlog that holds a burst (its default of 20 drops SYNs at 256
# connections at once).
tcpserver -R -H -l 0 -c 1024 -b 1024 $address $port $program
