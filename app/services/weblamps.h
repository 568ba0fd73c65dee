// The board's words behind the web start page's lamps: the event inputs
// and the power-supply monitor of the board device, the link word of the
// interface in use.
#ifndef APP_SERVICES_WEBLAMPS_H
#define APP_SERVICES_WEBLAMPS_H

void installWebLamps();
void removeWebLamps();

#endif
