/*
 * Builds and signs one X.509 v3 certificate for an entry of cert_table: fixed serial and validity,
 * names holding only a CN, the standard key-identifier and basic-constraints extensions, then the
 * caller's extensions. The digest context is set up with the signing key before the body is
 * filled, and staged_x509_sign completes the signature.
 */
#include "cert.h"

#include "staged_sign.h"
#include "tbbr_tables.h"
#include "tool_io.h"

#include <cstdint>
#include <ctime>

namespace {

constexpr unsigned char SERIAL_NUMBER[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr time_t VALIDITY_START = 0x5B4D3180;  // 2018-07-17 00:00:00 UTC
// The end of validity is 7300 × 86400 = 630,720,000 seconds after the start, about twenty years.
constexpr time_t VALIDITY_DAYS = 7300;
constexpr time_t SECONDS_PER_DAY = 86400;

bool set_serial(X509* cert)
{
    // The byte array becomes a BIGNUM and then an ASN.1 integer; the smart pointers free both
    // temporaries.
    BigNumPtr number(BN_bin2bn(SERIAL_NUMBER, sizeof SERIAL_NUMBER, nullptr));
    Asn1IntegerPtr serial(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
    return serial && X509_set_serialNumber(cert, serial.get());
}

bool set_validity(X509* cert)
{
    Asn1TimePtr start(ASN1_TIME_set(nullptr, VALIDITY_START));
    Asn1TimePtr end(ASN1_TIME_set(nullptr, VALIDITY_START + VALIDITY_DAYS * SECONDS_PER_DAY));
    return start && end && X509_set1_notBefore(cert, start.get()) && X509_set1_notAfter(cert, end.get());
}

bool set_names(X509* cert, const char* subject_cn, const char* issuer_cn)
{
    X509NamePtr subject(X509_NAME_new());
    X509NamePtr issuer(X509_NAME_new());
    auto cn = [](const char* text) { return reinterpret_cast<const unsigned char*>(text); };
    // The issuer CN comes from the entry that info.issuer indexes, and the length -1 takes each
    // name up to its terminator.
    return subject && issuer &&
           X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC, cn(subject_cn), -1, -1, 0) &&
           X509_NAME_add_entry_by_txt(issuer.get(), "CN", MBSTRING_ASC, cn(issuer_cn), -1, -1, 0) &&
           X509_set_subject_name(cert, subject.get()) && X509_set_issuer_name(cert, issuer.get());
}

// A standard extension that cannot be made is left out.
void add_standard_extension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    // With cert as both issuer and subject, the authority key identifier is copied from the
    // identifier this certificate has just been given.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (!extension || !X509_add_ext(cert, extension.get(), -1))
        print_crypto_errors(stdout);
}

bool fill_body(X509* cert, size_t index, EVP_PKEY* subject_key, const std::vector<X509ExtensionPtr>& extensions)
{
    const CertInfo& info = cert_table[index];
    // A failure in any base field aborts, while a standard extension that fails is only printed; a
    // caller's extension that fails aborts.
    if (!X509_set_version(cert, X509_VERSION_3) || !set_serial(cert) || !set_validity(cert) ||
        !X509_set_pubkey(cert, subject_key) || !set_names(cert, info.cn, cert_table[info.issuer].cn))
        return false;
    // The key identifier must be in place before the authority key identifier.
    add_standard_extension(cert, NID_subject_key_identifier, "hash");
    add_standard_extension(cert, NID_authority_key_identifier, "keyid:always");
    add_standard_extension(cert, NID_basic_constraints, "CA:FALSE");
    for (const auto& extension : extensions)
        if (!X509_add_ext(cert, extension.get(), -1))
            return false;
    return true;
}

}  // namespace

// With no subject key the certificate carries the signing key's public key; on any failure the
// crypto errors are printed and null is returned.
X509Ptr build_certificate(size_t index, EVP_PKEY* subject_key, EVP_PKEY* signing_key,
                          const std::vector<X509ExtensionPtr>& extensions, const CertSigning& signing)
{
    X509Ptr cert(X509_new());
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    bool built = cert && ctx && EVP_DigestSignInit(ctx.get(), nullptr, signing.md, nullptr, signing_key) == 1 &&
                 fill_body(cert.get(), index, subject_key ? subject_key : signing_key, extensions) &&
                 staged_x509_sign(cert.get(), ctx.get(), signing.stage, signing.stage_dir,
                                  cert_table[index].option) > 0;
    if (!built) {
        print_crypto_errors(stdout);
        return nullptr;
    }
    return cert;
}
