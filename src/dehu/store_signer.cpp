/*
 * Supplies signers backed by the certificate stores: each closure signs the given bytes with the
 * key that the fingerprint names and flattens a store error into text, so the client sees nothing
 * but the RequestSigner signature.
 */
#include "dehu/store_signer.hpp"

namespace vq::dehu {

RequestSigner store_request_signer() {
  return
      [](std::string_view fingerprint, std::span<const std::uint8_t> data) -> std::expected<util::Bytes, std::string> {
        auto signature = store::store_sign_by_fingerprint(fingerprint, data);
        if (!signature) return std::unexpected(signature.error().display());
        return std::move(*signature);
      };
}

RequestSigner store_request_signer(std::shared_ptr<const store::StoreBackends> backends) {
  return
      [backends = std::move(backends)](std::string_view fingerprint,
                                       std::span<const std::uint8_t> data) -> std::expected<util::Bytes, std::string> {
        auto signature = store::store_sign_by_fingerprint(*backends, fingerprint, data);
        if (!signature) return std::unexpected(signature.error().display());
        return std::move(*signature);
      };
}

DehuClient dehu_client_default() { return DehuClient{dehu_config_default(), store_request_signer()}; }

}  // namespace vq::dehu
