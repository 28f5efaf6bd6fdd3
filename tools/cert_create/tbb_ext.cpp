/*
 * Builds the chain-of-trust X.509 extensions described by extension_table. register_tbb_extensions
 * must run first: it finds or creates each object identifier and registers a value method for it.
 * make_tbb_extension then looks the identifier up again and encodes the row's value as DER. A
 * counter becomes an INTEGER, an image digest goes through digest_info_der and a public key
 * through i2d_PUBKEY. Those bytes are wrapped in a critical extension.
 */
#include "tbb_ext.h"

#include "digest_info.h"
#include "tbbr_tables.h"
#include "tool_io.h"

#include <openssl/objects.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

constexpr size_t IMAGE_READ_SIZE = 256;

std::mutex registration_lock;
// Indexed like extension_table, and kept in static storage because X509V3_EXT_add keeps the
// pointer it is given.
X509V3_EXT_METHOD extension_methods[EXTENSION_COUNT];

// These adapters take the const method pointer that the table's hooks receive and pass it to
// library helpers that want a non-const one.
char* integer_to_text(const X509V3_EXT_METHOD* method, void* value)
{
    return i2s_ASN1_INTEGER(const_cast<X509V3_EXT_METHOD*>(method), static_cast<ASN1_INTEGER*>(value));
}

void* integer_from_text(const X509V3_EXT_METHOD* method, X509V3_CTX*, const char* text)
{
    return s2i_ASN1_INTEGER(const_cast<X509V3_EXT_METHOD*>(method), text);
}

char* octets_to_text(const X509V3_EXT_METHOD* method, void* value)
{
    return i2s_ASN1_OCTET_STRING(const_cast<X509V3_EXT_METHOD*>(method),
                                 static_cast<ASN1_OCTET_STRING*>(value));
}

void* octets_from_text(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* text)
{
    return s2i_ASN1_OCTET_STRING(const_cast<X509V3_EXT_METHOD*>(method), ctx, text);
}

// A nid that already has a method, from an earlier call or from the library, is kept as it is, so
// registering again changes nothing.
bool add_value_method(size_t index, int nid)
{
    if (X509V3_EXT_get_nid(nid))
        return true;
    X509V3_EXT_METHOD& method = extension_methods[index];
    method = X509V3_EXT_METHOD{};
    method.ext_nid = nid;
    if (extension_table[index].value_type == EXT_VALUE_INTEGER) {
        method.it = ASN1_ITEM_ref(ASN1_INTEGER);
        method.i2s = integer_to_text;
        method.s2i = integer_from_text;
    } else {
        method.it = ASN1_ITEM_ref(ASN1_OCTET_STRING);
        method.i2s = octets_to_text;
        method.s2i = octets_from_text;
    }
    return X509V3_EXT_add(&method) == 1;
}

// Accepts 1 to 10 digits with no sign; ten digits always fit int64_t, and then the value must also
// fit an int. For example, "2147483647" passes, while "2147483648", "-1" and "" fail.
bool parse_counter(const std::string& text, int64_t& value)
{
    if (text.empty() || text.size() > 10)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= INT_MAX;
}

// For example, 5 encodes as the bytes 02 01 05; the holder frees the buffer i2d allocated once the
// bytes are copied into der.
bool counter_der(const ExtensionInfo& info, const std::string& text, std::vector<unsigned char>& der)
{
    int64_t value = 0;
    if (!parse_counter(text, value)) {
        printf("ERROR:   Invalid value '%s' for '%s'\n", text.c_str(), info.long_name);
        return false;
    }
    Asn1IntegerPtr integer(ASN1_INTEGER_new());
    unsigned char* encoded = nullptr;
    int length = integer && ASN1_INTEGER_set_int64(integer.get(), value) ? i2d_ASN1_INTEGER(integer.get(), &encoded) : 0;
    if (length <= 0)
        return false;
    CryptoBytesPtr hold(encoded);
    der.assign(encoded, encoded + length);
    return true;
}

// file is a descriptor number as text, not a path. length is set by EVP_DigestFinal_ex, and a read
// error that ferror reports after the loop fails the hash.
bool hash_image(const std::string& file, const EVP_MD* md, unsigned char* digest, unsigned int& length)
{
    UniqueFile stream = open_fd_stream(file.c_str(), "rb");
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!stream || !ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr))
        return false;
    unsigned char buffer[IMAGE_READ_SIZE];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, stream.get())) > 0)
        if (!EVP_DigestUpdate(ctx.get(), buffer, count))
            return false;
    return !ferror(stream.get()) && EVP_DigestFinal_ex(ctx.get(), digest, &length);
}

// A required row with no argument is LEFT_OUT. An optional row with no argument is encoded from
// the zero-filled digest buffer, at the digest's size.
ExtensionResult hash_der(const ExtensionInfo& info, const std::optional<std::string>& argument,
                         const EVP_MD* md, std::vector<unsigned char>& der)
{
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = static_cast<unsigned int>(EVP_MD_get_size(md));
    if (!argument && !info.optional)
        return ExtensionResult::LEFT_OUT;
    if (argument && !hash_image(*argument, md, digest, length)) {
        printf("ERROR:   Cannot calculate hash of %s\n", argument->c_str());
        return ExtensionResult::FAILED;
    }
    if (!digest_info_der(md, digest, length, der)) {
        printf("ERROR:   NULL object at %s:%d\n", __FILE_NAME__, __LINE__);
        return ExtensionResult::FAILED;
    }
    return ExtensionResult::MADE;
}

bool public_key_der(EVP_PKEY* key, std::vector<unsigned char>& der)
{
    unsigned char* encoded = nullptr;
    int length = key ? i2d_PUBKEY(key, &encoded) : 0;
    if (length <= 0)
        return false;
    CryptoBytesPtr hold(encoded);
    der.assign(encoded, encoded + length);
    return true;
}

// A counter with no argument is LEFT_OUT. A public key ignores the argument and fails on a null
// key. A kind outside the enum falls past the switch to the unknown-type message.
ExtensionResult extension_value(const ExtensionInfo& info, const std::optional<std::string>& argument,
                                EVP_PKEY* key, const EVP_MD* md, std::vector<unsigned char>& der)
{
    switch (info.kind) {
    case EXT_KIND_NV_COUNTER:
        if (!argument)
            return ExtensionResult::LEFT_OUT;
        return counter_der(info, *argument, der) ? ExtensionResult::MADE : ExtensionResult::FAILED;
    case EXT_KIND_IMAGE_HASH:
        return hash_der(info, argument, md, der);
    case EXT_KIND_PUBLIC_KEY:
        if (public_key_der(key, der))
            return ExtensionResult::MADE;
        printf("ERROR:   NULL object at %s:%d\n", __FILE_NAME__, __LINE__);
        return ExtensionResult::FAILED;
    }
    printf("ERROR:   Unknown extension type '%d' in '%s'\n", info.kind, info.long_name);
    return ExtensionResult::FAILED;
}

}  // namespace

// The lock keeps concurrent callers from filling the same method slots at once. The first failure
// stops the loop, and rows already done stay registered.
bool register_tbb_extensions()
{
    std::lock_guard<std::mutex> hold(registration_lock);
    for (size_t i = 0; i < EXTENSION_COUNT; ++i) {
        const ExtensionInfo& info = extension_table[i];
        int nid = OBJ_txt2nid(info.oid);
        if (nid == NID_undef)
            nid = OBJ_create(info.oid, info.short_name, info.long_name);
        if (nid == NID_undef || !add_value_method(i, nid)) {
            print_crypto_errors(stdout);
            return false;
        }
    }
    return true;
}

// index is not checked against EXTENSION_COUNT. LEFT_OUT and FAILED from the value step return
// before extension is touched.
ExtensionResult make_tbb_extension(size_t index, const std::optional<std::string>& argument,
                                   EVP_PKEY* key, const EVP_MD* md, X509ExtensionPtr& extension)
{
    const ExtensionInfo& info = extension_table[index];
    int nid = OBJ_txt2nid(info.oid);
    if (nid == NID_undef) {
        printf("ERROR:   Cannot find TBB extension %s\n", info.oid);
        return ExtensionResult::FAILED;
    }
    std::vector<unsigned char> der;
    ExtensionResult result = extension_value(info, argument, key, md, der);
    if (result != ExtensionResult::MADE)
        return result;
    Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    if (value && ASN1_OCTET_STRING_set(value.get(), der.data(), static_cast<int>(der.size())))
        extension.reset(X509_EXTENSION_create_by_NID(nullptr, nid, 1, value.get()));
    if (!extension) {
        printf("ERROR:   NULL object at %s:%d\n", __FILE_NAME__, __LINE__);
        return ExtensionResult::FAILED;
    }
    return ExtensionResult::MADE;
}
