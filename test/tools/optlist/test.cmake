# The tests run the built tool.
add_dependencies(${name} qrv_optlist)
