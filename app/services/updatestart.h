// The update task's calls into the program: the "DL" mark on the status
// display, the exit code and the "ShutDown" task.
#ifndef APP_UPDATESTART_H
#define APP_UPDATESTART_H

void installUpdateHooks();

#endif
