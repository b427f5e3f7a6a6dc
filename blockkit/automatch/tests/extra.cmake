# The matching truth test photographs synthetic scenes with the renderer of
# demo/synthetic.
if(TARGET blockkit_automatch_truth_test)
  target_link_libraries(blockkit_automatch_truth_test PRIVATE synthblock)
endif()
