// The USB table of the start, USB, encryption and device-access pages: the
// ports with the devices plugged into them, as request variables that the
// templates loop over by "UTAB#".
//
// Line k (from 1) of the table: "UTAB_slot_k" (the port, on the port's
// first line only), "UTAB_prod_k", "UTAB_manu_k", "UTAB_sern_k",
// "UTAB_devs_k" (state), "UTAB_odd_k", "UTAB_succs_k" ("1" another line of
// the same port follows, "0" the port's last of several lines), the marks
// "UTAB_poff_k", "UTAB_sec_k", "UTAB_comp_k", "UTAB_tag_k", "UTAB_VLan_k",
// "UTAB_key_k", "UTAB_chain_k" / "UTAB_chainred_k", and "UTAB_hot_k" on
// the first line of a port whose devices an administrator may release.
// "SLOTHDR_P" is the header of port P, also "UTAB_hdr_k" on its first line. Device and client texts are stored
// as text (the template engine escapes them); only the dash and star
// entities are markup.
#ifndef WEB_PAGES_USBTABLE_H
#define WEB_PAGES_USBTABLE_H

class HttpRequest;

// Adds the table's variables, "UTAB#", "USB_MAXDEVS" and "USB_PLUGGED". 1.
int addUsbTable(HttpRequest& request);

// The lines of device row (-1: the port has no device) on port: *counter
// rises by the lines added. first: the port's first line; more: another
// device of the port follows. 1 when the device is in use by a client.
int addUsbSlotRows(HttpRequest& request, int row, int port, int* counter, bool first, bool more);

// Ports the table shows: the product's USB ports, at most 20.
int usbTablePortCount();

#endif
