# Every object of the library: the library constructor and the components
# register themselves from constructors that nothing names.
target_link_libraries(${name} PRIVATE qrv_objs)
add_dependencies(${name} softdev_ibverbs)
# The RC tests between processes: softdev's adapter engine runs a thread in
# every process, and the library's own thread serves the blocking waits.
# The peer faults' RC rows run the engine's failure paths between processes.
# RcTeardown's fifty rounds are left out: under ThreadSanitizer they outlast
# the test timeout of a two-CPU machine.
set(QRV_CONCURRENT_TESTS
  "^(Rc(Async|PeerDeath)[.]|.*/Promotion[.].*/RcUd|.*/MultiPeer[.].*/Rc|.*/MessagingBetweenProcesses[.].*/Rc|.*/PeerFault[.].*/Rc)")
# The files that hold those tests: the ThreadSanitizer build compiles only
# them. A concurrent test in another file needs that file named here.
set(QRV_CONCURRENT_SOURCES
  proto_msg_two_process_test.cc proto_multipeer_test.cc proto_peer_fault_test.cc
  proto_promotion_peers_test.cc proto_rc_peers_test.cc)
