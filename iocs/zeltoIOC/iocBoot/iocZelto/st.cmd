#!../../bin/linux-x86_64/zeltoApp
# The example IOC: a simulated detector acquiring continuously at about
# 25 frames a second, the HTTP server with the JPEG stream ZELTO1 (enabled),
# and the video file plug-in ZFILE1. Run from this folder:
#   ../../bin/linux-x86_64/zeltoApp st.cmd
# Then http://<host>:8080/ shows ZELTO1. PREFIX (default 13ZELTO1:) and
# HTTP_PORT (default 8080) may be set in the environment.

< envPaths

epicsEnvSet("PREFIX", "$(PREFIX=13ZELTO1:)")
epicsEnvSet("PORT", "SIM1")
epicsEnvSet("QSIZE", "20")
epicsEnvSet("XSIZE", "1024")
epicsEnvSet("YSIZE", "1024")
# ADCore's templates include others from its db folder.
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(ADCORE)/db:$(ZELTOSERVER)/db")

dbLoadDatabase("$(TOP)/dbd/zeltoApp.dbd")
zeltoApp_registerRecordDeviceDriver(pdbbase)

# simDetectorConfig(portName, maxSizeX, maxSizeY, dataType, maxBuffers, maxMemory, priority, stackSize)
# dataType 1: UInt8; 0 buffers and 0 bytes: no pool limits; 0, 0: default priority and stack.
simDetectorConfig("$(PORT)", $(XSIZE), $(YSIZE), 1, 0, 0, 0, 0)
dbLoadRecords("ADBase.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT),ADDR=0,TIMEOUT=1")

# The HTTP server, once, before any stream.
zeltoServerConfigure($(HTTP_PORT=8080))

# zeltoStreamConfigure(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, maxBuffers, maxMemory, priority, stackSize)
zeltoStreamConfigure("ZELTO1", $(QSIZE), 0, "$(PORT)", 0, 50, 0, 50, 0)
dbLoadRecords("NDPluginBase.template", "P=$(PREFIX),R=Zelto1:,PORT=ZELTO1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT),NDARRAY_ADDR=0,ENABLED=1")
dbLoadRecords("zeltoServer.template", "P=$(PREFIX),R=Zelto1:,PORT=ZELTO1,ADDR=0,TIMEOUT=1")

# zeltoFileConfigure(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, priority, stackSize)
zeltoFileConfigure("ZFILE1", $(QSIZE), 0, "$(PORT)", 0, 50, 0)
dbLoadRecords("NDPluginBase.template", "P=$(PREFIX),R=ZFile1:,PORT=ZFILE1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT),NDARRAY_ADDR=0,ENABLED=1")
dbLoadRecords("NDFile.template", "P=$(PREFIX),R=ZFile1:,PORT=ZFILE1,ADDR=0,TIMEOUT=1")
dbLoadRecords("zeltoFile.template", "P=$(PREFIX),R=ZFile1:,PORT=ZFILE1,ADDR=0,TIMEOUT=1")

iocInit()

# Continuous acquisition, one array every 40 ms; the stream encodes every
# array, so the content page's preview is live.
dbpf("$(PREFIX)cam1:ImageMode", "Continuous")
dbpf("$(PREFIX)cam1:AcquireTime", "0.01")
dbpf("$(PREFIX)cam1:AcquirePeriod", "0.04")
dbpf("$(PREFIX)cam1:Acquire", "1")
dbpf("$(PREFIX)Zelto1:AlwaysOn", "Yes")
