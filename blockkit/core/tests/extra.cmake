# The exported-names test reads the production libraries, which no test
# links.
if(TARGET blockkit_core_exports_test)
  add_dependencies(blockkit_core_exports_test blockkit infopanel camera)
endif()
