// Requests signed through the certificate stores of this PC.
#pragma once

#include <memory>

#include "dehu/config.hpp"
#include "store/store.hpp"

namespace vq::dehu {

// Signs with the first store (current user, then local machine) that holds the
// certificate; the error is the store error's display text.
RequestSigner store_request_signer();
// The same over the given stores.
RequestSigner store_request_signer(std::shared_ptr<const store::StoreBackends> backends);

// The client for the service at the build's addresses, signing through the stores.
DehuClient dehu_client_default();

}  // namespace vq::dehu
