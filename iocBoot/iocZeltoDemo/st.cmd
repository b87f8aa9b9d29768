# Start-up script of the demo IOC (run in this folder by zeltoDemo).

# Port of the HTTP server; override with the environment variable HTTP_PORT.
epicsEnvSet("HTTP_PORT", "$(HTTP_PORT=8080)")

# A simulated detector: 1024 x 1024 pixels, UInt8 (data type 1), no pool limits.
# simDetectorConfig(portName, maxSizeX, maxSizeY, dataType, maxBuffers, maxMemory, priority, stackSize)
simDetectorConfig("SIM1", 1024, 1024, 1, 0, 0, 50, 0)
paramSet SIM1 COLOR_MODE 0
paramSet SIM1 IMAGE_MODE 2
paramSet SIM1 ACQ_PERIOD 0.04
paramSet SIM1 ACQUIRE 1

# The HTTP server: http://<host>:$(HTTP_PORT)/ lists every stream.
zeltoServerConfigure($(HTTP_PORT=8080))

# A stream of SIM1: http://<host>:$(HTTP_PORT)/CAM1.jpg and /CAM1.mjpg (JPEG),
# /CAM1.mp4 (live H.264) and /CAM1.html (its player page).
# zeltoStreamConfigure(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, maxBuffers, maxMemory, priority, stackSize)
zeltoStreamConfigure("CAM1", 2, 0, "SIM1", 0, 50, 0, 50, 0)
paramSet CAM1 ENABLE_CALLBACKS 1
# Encode every array, so that the content page's preview is current from the
# start; without it the stream encodes only while somebody watches.
paramSet CAM1 ZELTO_ALWAYS_ON 1

# A video file plugin on SIM1: records clips or single images, or publishes a live
# stream to a streaming server (README, "Recording files", "Publish a live stream").
# zeltoFileConfigure(portName, frame queue size, blocking callbacks, NDArray Port, NDArray Addr, priority, stack size)
zeltoFileConfigure("FILE1", 16, 0, "SIM1", 0, 50, 0)
paramSet FILE1 ENABLE_CALLBACKS 1
