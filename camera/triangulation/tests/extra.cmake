# The bundle adjustment tests build their blocks with the synthetic block
# generator of demo/synthetic.
target_link_libraries(camera_triangulation_testsupport PUBLIC synthblock)
