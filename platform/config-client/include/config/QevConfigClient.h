#pragma once
// Client of the configuration service.

namespace zorv::config {

class QevConfigClient {
public:
    // Writes to the configuration service are refused until a program turns this on.
    static void SetWriteEnabled(bool enable);
    static bool IsWriteEnabled();
};

}  // namespace zorv::config
