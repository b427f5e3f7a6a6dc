# The matching truth test photographs synthetic scenes with the renderer of
# demo/synthetic; the chained orientation test takes its cameras and terrain.
if(TARGET blockkit_automatch_truth_test)
  target_link_libraries(blockkit_automatch_truth_test PRIVATE synthblock)
endif()
if(TARGET blockkit_automatch_chained_orientation_test)
  target_link_libraries(blockkit_automatch_chained_orientation_test PRIVATE synthblock)
endif()
