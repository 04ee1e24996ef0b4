# The attack test drives the application program as a separate process.
add_dependencies(${target} Tovimar)
