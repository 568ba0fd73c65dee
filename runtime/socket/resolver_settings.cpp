/*
 * Holds the two installed readers in atomics, whose release stores pair with the acquire loads in
 * readSetting.
 */
#include "runtime/hooks.h"
#include "runtime/socket/resolver_settings.h"

#include <atomic>

namespace {

using SettingReader = bool (*)();

std::atomic<SettingReader> dnsReader{nullptr};
std::atomic<SettingReader> ipv6Reader{nullptr};

bool readSetting(const std::atomic<SettingReader>& reader)
{
    const SettingReader read = reader.load(std::memory_order_acquire);
    // A null reader gives false without any call.
    return read != nullptr && read();
}

}  // namespace

void setResolverSettingsSource(bool (*dnsOn)(), bool (*ipv6On)())
{
    dnsReader.store(dnsOn, std::memory_order_release);
    // The stores are separate, so a read between them can see the new dns reader beside the old
    // ipv6 one.
    ipv6Reader.store(ipv6On, std::memory_order_release);
}

bool resolverDnsOn() { return readSetting(dnsReader); }
bool resolverIpv6On() { return readSetting(ipv6Reader); }
