// Fixed signing keys of the fuzz targets and their seed generator, so that seed
// signatures made once keep verifying. Test keys only: nothing trusts them outside fuzz/.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/code_signer.h"
#include "platform/trust_anchor.h"

namespace tidewarden::fuzz {

inline constexpr const char* kAnchorName = "tidewarden-fuzz";
inline constexpr const char* kTeam = "TWFUZZTEAM1";

// The executable the signature_block seeds sign and the target appends input to.
inline constexpr std::string_view kSignedContent = "#!/bin/sh\necho signed by the fuzz team\n";

inline constexpr const char* kAnchorKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIFzPxOlo/6kDRLbSb6goCrJg6RY925pWVr4/w2jEuY4O\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr const char* kTeamKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIIJIbYGHC0RJPKZ4phK/FUVtvbWIwOKSJcTi+89AfNQZ\n"
    "-----END PRIVATE KEY-----\n";

inline platform::SigningKey loadKey(const char* pem) {
  auto key = platform::SigningKey::fromPrivateKeyPem(pem);
  if (!key) std::abort();
  return *key;
}

inline const std::string& anchorPublicKey() {
  static const std::string key = loadKey(kAnchorKeyPem).publicKey();
  return key;
}

inline platform::TrustAnchor fuzzAnchor() { return {kAnchorName, anchorPublicKey()}; }

// The team of the signed seeds, vouched for by the fuzz anchor.
inline platform::TeamIdentity fuzzTeam() {
  platform::SigningKey anchor = loadKey(kAnchorKeyPem);
  platform::SigningKey team = loadKey(kTeamKeyPem);
  return {team, platform::issueTeamCertificate(anchor, kAnchorName, kTeam, team.publicKey())};
}

}  // namespace tidewarden::fuzz
