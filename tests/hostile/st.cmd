# Start-up script of the demo IOC for the soak and hostile-client tests: the
# demo's pipeline (detector SIM1 at 25 frames/s, stream CAM1) with the detector
# size, data type, colour mode, acquisition and the stream's pool limit taken from the
# environment, so that a 2-core machine can serve 50 clients.
epicsEnvSet("HTTP_PORT", "$(HTTP_PORT=8080)")
simDetectorConfig("SIM1", $(SIM_SIZE_X=320), $(SIM_SIZE_Y=240), $(SIM_DATA_TYPE=1), 0, 0, 50, 0)
paramSet SIM1 COLOR_MODE $(SIM_COLOR_MODE=0)
paramSet SIM1 IMAGE_MODE 2
paramSet SIM1 ACQ_PERIOD 0.04
paramSet SIM1 ACQUIRE $(SIM_ACQUIRE=1)
zeltoServerConfigure($(HTTP_PORT=8080))
zeltoStreamConfigure("CAM1", 2, 0, "SIM1", 0, 50, $(CAM_MAX_MEMORY=0), 50, 0)
paramSet CAM1 ENABLE_CALLBACKS 1
