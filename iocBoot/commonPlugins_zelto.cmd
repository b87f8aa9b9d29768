# zeltoServer plugins for an areaDetector IOC: the HTTP server, a JPEG stream
# and a video file plugin on the detector's arrays, with their records.
#
# Run it from the IOC's st.cmd after commonPlugins.cmd, which sets PREFIX
# (record prefix), PORT (the detector's asyn port), QSIZE (queue size) and
# EPICS_DB_INCLUDE_PATH (with $(ADCORE)/db, where areaDetector's templates are):
#   < $(ZELTOSERVER)/iocBoot/commonPlugins_zelto.cmd
# ZELTOSERVER is this module's top folder; envPaths sets it when the IOC's
# configure/RELEASE names the module. The HTTP port is 8080 unless st.cmd sets
# ZELTO_HTTP_PORT first.

# The HTTP server, once per IOC, before any stream:
# http://<host>:$(ZELTO_HTTP_PORT=8080)/ lists every stream.
# zeltoServerConfigure(port)
zeltoServerConfigure($(ZELTO_HTTP_PORT=8080))

# A stream of the detector: /ZELTO1.jpg, /ZELTO1.index and /ZELTO1.mjpg (JPEG),
# /ZELTO1.mp4 (live H.264) and /ZELTO1.html (its player page).
# zeltoStreamConfigure(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, maxBuffers, maxMemory, priority, stackSize)
zeltoStreamConfigure("ZELTO1", $(QSIZE), 0, "$(PORT)", 0, 50, 0, 50, 0)
# ENABLED=1: the stream takes arrays from the start (NDPluginBase.template
# leaves plugins disabled without it), so its URLs show the live image.
dbLoadRecords("NDPluginBase.template", "P=$(PREFIX),R=Zelto1:,PORT=ZELTO1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT),NDARRAY_ADDR=0,ENABLED=1")
dbLoadRecords("$(ZELTOSERVER)/db/zeltoServer.template", "P=$(PREFIX),R=Zelto1:,PORT=ZELTO1,ADDR=0,TIMEOUT=1")

# A video file plugin of the detector: $(PREFIX)ZFile1:FileName etc. from
# NDFile.template (which needs the busy module), bit rate, frame rate and
# picture size from zeltoFile.template. It starts disabled: set
# $(PREFIX)ZFile1:EnableCallbacks to record.
# zeltoFileConfigure(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, priority, stackSize)
zeltoFileConfigure("ZFILE1", $(QSIZE), 0, "$(PORT)", 0, 50, 0)
dbLoadRecords("NDPluginBase.template", "P=$(PREFIX),R=ZFile1:,PORT=ZFILE1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT),NDARRAY_ADDR=0")
dbLoadRecords("NDFile.template", "P=$(PREFIX),R=ZFile1:,PORT=ZFILE1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ZELTOSERVER)/db/zeltoFile.template", "P=$(PREFIX),R=ZFile1:,PORT=ZFILE1,ADDR=0,TIMEOUT=1")
