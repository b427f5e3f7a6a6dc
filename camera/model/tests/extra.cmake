# The end-to-end tie-point test photographs its block with the scene renderer
# of demo/synthetic.
if(TARGET camera_model_autotie_block_test)
  target_link_libraries(camera_model_autotie_block_test PRIVATE synthblock)
endif()
# The rendered film-camera block's test checks it against the model.
if(TARGET camera_model_scene_block_test)
  target_link_libraries(camera_model_scene_block_test PRIVATE synthblock)
endif()
# The main job end to end runs the demonstration job's workflow.
if(TARGET camera_model_workflow_test)
  target_link_libraries(camera_model_workflow_test PRIVATE blockworkflow)
endif()
# The main job with injected blunders runs the same workflow.
if(TARGET camera_model_workflow_blunder_test)
  target_link_libraries(camera_model_workflow_blunder_test PRIVATE blockworkflow)
endif()
# The terminal driver's session renders its block and runs build/dialogdrive;
# it and the script controls test read files whole with the bundle tests'
# helper.
if(TARGET camera_model_dialogdrive_session_test)
  target_link_libraries(camera_model_dialogdrive_session_test PRIVATE synthblock camera_triangulation_testsupport)
  add_dependencies(camera_model_dialogdrive_session_test dialogdrive)
endif()
# Every control of the camera script is pressed on a rendered block.
if(TARGET camera_model_script_controls_test)
  target_link_libraries(camera_model_script_controls_test PRIVATE synthblock camera_triangulation_testsupport)
endif()
# The tie points of a rendered strip whose film shows the edge of its image
# area are held against the rendering.
if(TARGET camera_model_autotie_film_edge_test)
  target_link_libraries(camera_model_autotie_film_edge_test PRIVATE synthblock)
endif()
# The pointer at the terminal driver renders its block and runs
# build/dialogdrive, reading its pictures back (libpng).
if(TARGET camera_model_dialogdrive_pointer_test)
  target_link_libraries(camera_model_dialogdrive_pointer_test PRIVATE synthblock camera_triangulation_testsupport)
  add_dependencies(camera_model_dialogdrive_pointer_test dialogdrive)
endif()
# The demonstration job started from a folder of its own runs build/demo/blockdemo.
if(TARGET camera_model_blockdemo_start_test)
  add_dependencies(camera_model_blockdemo_start_test blockdemo)
endif()
# The whole job at the terminal driver renders its block, writes its scans
# (libpng, libtiff) and runs build/dialogdrive; the saved block is held
# against the accuracy the demonstration job's workflow computes.
if(TARGET camera_model_dialogdrive_job_test)
  target_link_libraries(camera_model_dialogdrive_job_test PRIVATE synthblock blockworkflow camera_triangulation_testsupport)
  add_dependencies(camera_model_dialogdrive_job_test dialogdrive)
endif()
# The terminal driver's commands of the block tool and desk render a strip
# and run build/dialogdrive.
if(TARGET camera_model_dialogdrive_commands_test)
  target_link_libraries(camera_model_dialogdrive_commands_test PRIVATE synthblock camera_triangulation_testsupport)
  add_dependencies(camera_model_dialogdrive_commands_test dialogdrive)
endif()
