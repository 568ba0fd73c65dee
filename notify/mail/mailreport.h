// The reports of mails: the boxed header with the device's identity, the
// USB device status, the full status with memory, threads and parameters.
// Reports grow as they are written, so none is ever cut.
#ifndef NOTIFY_MAIL_MAILREPORT_H
#define NOTIFY_MAIL_MAILREPORT_H

#include <cstdint>
#include <string>

#include "notify/notifyevent.h"

// A report being written: printf-style appends that grow the text.
class ReportText {
 public:
  void clear() { text_.clear(); }
  void append(const char* text) { text_ += text; }
  void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::string& text() const { return text_; }
  const char* data() const { return text_.data(); }
  int32_t length() const { return static_cast<int32_t>(text_.size()); }

 private:
  std::string text_;
};

// Characters of the product name without its trailing digits and '-'.
int productNameStemLength(const char* name);

// The box with the identity, the message, then versions, uptime, starts
// and the current TAN.
void writeReportHeader(ReportText& report, const char* message);
// The report anew: header and USB device status.
void writeStatusReport(ReportText& report, const char* message);
// The USB section: every present device-table row.
void writeUsbDeviceStatus(ReportText& report);
// The report anew: header ("Parmeter list" or "FullStatus"), the text when
// given, memory and thread tables unless parameterListOnly, and the
// reportable parameters. Credentials are shown as "****".
void writeFullStatusReport(ReportText& report, bool parameterListOnly, const char* text);
// The same after a header of the caller's: memory, threads, parameters.
void writeFullStatusSections(ReportText& report, bool parameterListOnly);
// The task table under TLOCK.
void appendThreadTableToReport(ReportText& report);

// A value that a mailed report never shows: PF_SECRET parameters and the
// write credentials that are not flagged so (SNMP write community, 802.1X
// password, WEP keys).
bool isMaskedInMailReport(const char* key, uint32_t flags);

// The subject of a notification mail with this subject word.
std::string eventMailSubject(const char* word);
// The body of a notification mail for the codes and the ring entries
// copied for it: one header, then every section present, in the order
// USB devices, power supplies, network links, memory card, full status,
// USB status.
void writeEventMailBody(ReportText& report, uint32_t codes, const char* word, const NotifyEvent* events, int count);
// The subject word of the codes (a later category's word replaces an
// earlier one) and the bits of the recipient switches they ask for
// (bit 0 noti_dev, 1 noti_act, 2 noti_pwr, 3 noti_lnk, 4 noti_sdinout,
// 5 noti_sdunusable, 6 noti_stat, 7 noti_pup); null when no category.
const char* eventMailCategories(uint32_t codes, uint32_t* switches);

// The hook of the notification task: one mail to the recipients whose
// switches ask for it, counted per recipient.
bool sendNotifyEventMail(uint32_t codes, const NotifyEvent* events, int count);

#endif
