#ifndef ZELTODEMO_H
#define ZELTODEMO_H

/* Runs every module's registrar once. Returns 0. */
int zeltoDemo_registerRecordDeviceDriver(void);

#endif
