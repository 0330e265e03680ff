#pragma once
// Independent check of an AWS Signature Version 4 "Authorization" header, recomputed from a
// request as a listener received it. The payload hash signed is the request's
// x-amz-content-sha256 header, as the object store takes it.

#include <string>
#include <vector>

#include "LoopbackHttpServer.h"

namespace zorv::storage::testing {

struct SigV4Authorization {
    std::string access_key;
    std::string scope;  // date/region/service/aws4_request
    std::vector<std::string> signed_headers;
    std::string signature;
};

// Parses "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."; false when malformed.
bool ParseSigV4Authorization(const std::string& header, SigV4Authorization& out);

// Signature the request should carry when signed with `secret_key`.
std::string ExpectedSigV4Signature(const ReceivedRequest& request, const SigV4Authorization& authorization,
                                   const std::string& secret_key);

}  // namespace zorv::storage::testing
