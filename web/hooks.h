// The hooks through which the program above the web server installs what
// the pages call but do not own. Installed once, at start-up.
#ifndef WEB_HOOKS_H
#define WEB_HOOKS_H

// The restart a page asks for (pages/restartrequest.h): the "ShutDown"
// task lives in the program.
// Starts the shutdown with the delay; cold asks for exit code 2. True
// when it was started.
using WebRestartStarter = bool (*)(int delaySeconds, bool cold);
void setWebRestartStarter(WebRestartStarter starter);

#endif
