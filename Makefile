# The EPICS build of the module (make, with configure/RELEASE.local naming
# EPICS base, asyn, ADCore and, for the example IOC, busy and ADSimDetector).
# The CMake build beside it builds the same sources against the framework
# stand-in of this repository, for the tests and the demo.
TOP = .
include $(TOP)/configure/CONFIG

DIRS := configure
DIRS += zeltoServerApp
zeltoServerApp_DEPEND_DIRS = configure
DIRS += iocs
iocs_DEPEND_DIRS = zeltoServerApp

include $(TOP)/configure/RULES_TOP
