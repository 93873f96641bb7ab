// The password the SIP side answers digest challenges with. It is kept in
// the store as a protected value and never written to a log.
#pragma once

#include <string>

class RegistryKey;

inline constexpr const char* SIP_DIGEST_PASSWORD_VALUE = "SIPDigestPassword";
// Used while the store holds no password of its own.
inline constexpr const char* SIP_DIGEST_PASSWORD_DEFAULT = "1234";

// Reads the password under the key; the default when the value is missing.
// False (password untouched) when the value exists but cannot be unprotected.
bool LoadSipDigestPassword(RegistryKey& key, std::string& password);
bool StoreSipDigestPassword(RegistryKey& key, const std::string& password);
