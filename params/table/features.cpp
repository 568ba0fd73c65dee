/*
 * Decides by name whether a model offers a feature. A fixed table pairs each feature name with an
 * optional test of the model's feature bits, and the lookup compares names ignoring case.
 * isFeatureAvailable supplies the bits from the `sw_features` parameter.
 */
#include "params/table/features.h"

#include "params/store/paramquery.h"
#include "params/types/paramflags.h"
#include "runtime/text/textutil.h"

namespace {

struct FeatureRow {
    const char* name;
    int (*available)(uint32_t features);  // null: always available
};

int withEmail(uint32_t f) { return (f & FEATURE_EMAIL) != 0; }
int withWlan(uint32_t f) { return (f & FEATURE_WLAN) != 0; }
int withPowerSwitch(uint32_t f) { return (f & FEATURE_POSWITCH) != 0; }
int withAccessControl(uint32_t f) { return (f & FEATURE_ACCCTRL) != 0; }
int withIp4Vlan(uint32_t f) { return (f & FEATURE_IP4VLAN) != 0; }
int withCompression(uint32_t f) { return (f & FEATURE_UCOMP) != 0; }
int never(uint32_t) { return 0; }

// TRAPS uses the same test as EMAIL, so both follow FEATURE_EMAIL.
const FeatureRow kFeatures[] = {
    {"ZOVSSL", nullptr},
    {"IPTABLES", nullptr},
    {"NTP", nullptr},
    {"SNMPD", nullptr},
    {"BONJOUR", nullptr},
    {"WPASUP", nullptr},
    {"EMAIL", withEmail},
    {"WLAN", withWlan},
    {"PEL", nullptr},
    {"POSWITCH", withPowerSwitch},
    {"ACCCTRL", withAccessControl},
    {"IP4VLAN", withIp4Vlan},
    {"TRAPS", withEmail},
    {"UTAGS", nullptr},
    {"UCOMP", withCompression},
    {"SYSLOG", never},  // the remote syslog client cannot be switched on
};

}  // namespace

int featureAvailableWith(const char* name, uint32_t features) {
    for (const FeatureRow& row : kFeatures) {
        if (compareNoCase(name, row.name) != 0) continue;
        // A row without a test is available for any bits. For example, "email" with bits lacking
        // FEATURE_EMAIL gives 0, while "ntp" gives 1.
        if (!row.available || row.available(features)) return 1;
    }
    // Names not in the table give 0, and so does SYSLOG for any bits.
    return 0;
}

// Reads `sw_features` on each call. When that parameter is missing the bits are 0, so only rows
// without a test are available.
int isFeatureAvailable(const char* name) { return featureAvailableWith(name, modelFeatures()); }
