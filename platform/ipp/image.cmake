# The image family: nothing to link beyond the library itself; libyuv and
# libswscale are linked by framework/video, which chooses them per step.
