# The production deployment's own listener (build/listener, from the
# default build): a vfork and an exec per connection, four accepting
# threads, as an instance gets them when it is the only one.
build/listener -t 4 $address $port 1024 $program
