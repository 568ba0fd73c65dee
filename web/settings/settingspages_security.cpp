// Settings pages of security: TLS levels and cipher details, web access,
// port-based authentication.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "runtime/text/gettext.h"
#include "runtime/tls/tlsconnection.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/sessions/sessiontable.h"
#include "web/settings/mailvalues.h"
#include "web/settings/pendingvalues.h"
#include "web/settings/settingsform.h"
#include "web/settings/settingspages.h"

namespace {

// Cipher texts go into markup variables, so the five HTML-special characters are turned into
// entities here.
std::string escapeHtml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  // Splits on whitespace; runs of blanks give no empty words.
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A cipher description as two table cells (name, protocol) or, for the
// details page, as a list of its properties.
std::string formatCipherListCells(const std::string& description, bool asCells) {
  const std::vector<std::string> words = wordsOf(description);
  if (asCells) {
    // Cells: the first word is the name and the second the protocol; a missing word leaves its
    // cell empty, e.g. "X TLSv1.2 Kx=ECDH" gives "X </td><td> TLSv1.2".
    const std::string first = words.size() > 0 ? escapeHtml(words[0]) : std::string();
    const std::string second = words.size() > 1 ? escapeHtml(words[1]) : std::string();
    return first + " </td><td> " + second;
  }
  std::string list;
  for (const std::string& word : words) {
    // The list drops words beginning with SSL or TLS and joins the rest with commas: "X TLSv1.2
    // Kx=ECDH" gives "X, Kx=ECDH".
    if (word.compare(0, 3, "SSL") == 0 || word.compare(0, 3, "TLS") == 0) continue;
    if (!list.empty()) list += ", ";
    list += escapeHtml(word);
  }
  return list;
}

std::string currentCipherDescription(HttpRequest& request) {
  // Empty without a connection, a session or a current cipher.
  if (request.connection == nullptr || request.connection->session == nullptr) return std::string();
  const SSL_CIPHER* cipher = SSL_get_current_cipher(request.connection->session);
  if (cipher == nullptr) return std::string();
  char text[256];
  if (SSL_CIPHER_description(cipher, text, sizeof text) == nullptr) return std::string();
  return text;
}

void addCipherTable(HttpRequest& request) {
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(request.connection->session);
  const int count = ciphers != nullptr ? sk_SSL_CIPHER_num(ciphers) : 0;
  // Two ciphers per row, each as a "name+version" cell: 4 ciphers give rows 0 and 1 and "Ciphers#"
  // 2.
  for (int n = 0; 2 * n < count; ++n) {
    std::string row;
    for (int i = 2 * n; i < 2 * n + 2 && i < count; ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
      row += "<td>" + escapeHtml(SSL_CIPHER_get_name(cipher)) + "+" + escapeHtml(SSL_CIPHER_get_version(cipher)) +
             "</td>";
    }
    char name[32];
    std::snprintf(name, sizeof name, "Ciphers_%d", n);
    request.setMarkupVariable(name, row.c_str());
  }
  request.printfVariable("Ciphers#", "%d", count / 2);
}

// The library's version text without its first word: "3.0.11, 19 Sep 2023".
std::string libraryVersion() {
  const std::vector<std::string> words = wordsOf(OpenSSL_version(OPENSSL_VERSION));
  // Fewer than two words: empty text.
  if (words.size() < 2) return std::string();
  std::string text = words[1] + ",";
  for (size_t i = 2; i < words.size(); ++i) text += " " + words[i];
  return text;
}

}  // namespace

int handleSslPage(HttpRequest& request) {
  const int result = runSettingsForm(request);
  if (result != 1) return result;
  // The main and details pages share this handler: details gets the property list and the cipher
  // table, the main page gets cells.
  const bool details = request.isPage("/security/details.html");
  const std::string cipher = currentCipherDescription(request);
  if (!cipher.empty()) {
    request.setMarkupVariable("CipherInfo", formatCipherListCells(cipher, !details).c_str());
    if (details) {
      request.setVariable("SSLEAY_VERSION", libraryVersion().c_str());
      addCipherTable(request);
    }
  } else if (!details) {
    // Without a cipher, the main page keeps its row shape with one empty cell.
    request.setMarkupVariable("CipherInfo", "<td></td>");
  }
  IntParam* security = paramStore.findInt("security");
  const int level = security != nullptr ? security->value() : 0;
  // Only levels 1 to 4 have a name; any other value leaves "EncLevel" unset.
  const char* levelText = level == 1   ? getmuText("Low")
                          : level == 2 ? getmuText("Medium")
                          : level == 3 ? getmuText("High")
                          : level == 4 ? getmuText("Any")
                                       : nullptr;
  if (levelText != nullptr) request.setVariable("EncLevel", levelText);
  static const char* const kServices[] = {"ZovSSL", "Pop3SSL", "SmtpSSL"};
  // Index 0 is the USB server, 1 POP3, 2 SMTP, as recordedCipherDescription expects; an empty
  // description sets nothing.
  for (int service = 0; service < 3; ++service) {
    const std::string text = recordedCipherDescription(service);
    if (!text.empty()) request.setMarkupVariable(kServices[service], formatCipherListCells(text, !details).c_str());
  }
  return 1;
}

int handleHttpSecurityPage(HttpRequest& request) {
  const int result = runSettingsForm(request);
  if (result != 1) return result;
  int administrators = 0;
  int users = 0;
  // countLive fills both counts; "UsedSess" is their sum.
  sessionTable.countLive(&administrators, &users);
  request.printfVariable("AnyOpenSess", "%d", users);
  request.printfVariable("AdmOpenSess", "%d", administrators);
  request.printfVariable("UsedSess", "%d", users + administrators);
  request.setVariable("AvailSess", "16");
  return 1;
}

int handleAuthenticationPage(HttpRequest& request) {
  const char* root = request.getFormValue("EAProot");
  // The root choice is applied before the form and whatever its result; chooseEapRoot changes
  // nothing for a name it does not accept.
  if (root != nullptr) chooseEapRoot(root);
  const int result = runSettingsForm(request);
  if (result != 1) return result;
  // Built after the choice, so the list marks the newly linked root.
  listEapRootCerts(request);
  return 1;
}
