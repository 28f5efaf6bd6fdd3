/*
 * Builds the engine's JSON commands by hand as byte text, so each document keeps a fixed member
 * order and its own line endings (CRLF for the download documents, LF for the enable document).
 * json_string() escapes every string placed in them.
 */
#include "engine_documents.h"

namespace {

const char* flag(bool on)
{
    return on ? "true" : "false";
}

QByteArray groups_text(const FactoryGroups& groups)
{
    // A package whose groups are not known still sends the member, as an empty list.
    if (!groups.known)
        return "[]";
    QByteArray text = "[ ";
    for (qsizetype i = 0; i < groups.groups.size(); ++i)
        text += (i ? ", " : "") + json_string(groups.groups[i]);
    return text + " ]";
}

}  // namespace

QByteArray json_string(const QString& text)
{
    QByteArray out = "\"";
    for (char c : text.toUtf8()) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += QByteArray("\\u00") + QByteArray::number(byte, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    return out + '"';
}

QByteArray download_init_document(const QString& package_path)
{
    return "{\r\n\"path\" : " + json_string(package_path) + "\r\n}\r\n";
}

QByteArray download_start_document(const StartOptions& options)
{
    QByteArray doc = "{\r\n";
    doc += "\"baudRate\" : 115200,\r\n";
    doc += "\"usbOnly\" : true,\r\n";
    doc += "\"usbAutoEnable\" : false,\r\n";
    doc += "\"enableOnce\" : false,\r\n";
    doc += QByteArray("\"atFallback\" : ") + flag(options.at_fallback) + ",\r\n";
    doc += "\"productionMode\" : false,\r\n";
    doc += "\"reboot\" : false,\r\n";
    doc += QByteArray("\"autoBoot\" : ") + flag(options.auto_boot) + ",\r\n";
    doc += "\"dumpEnable\" : false,\r\n";
    doc += "\"disabledGroups\" : " + groups_text(options.groups) + "\r\n";
    return doc + "}\r\n";
}

QByteArray enable_device_document(const QString& device_path)
{
    // Unlike the two download documents, this one uses LF line endings and has no trailing
    // newline.
    return "{\n\"path\" : " + json_string(device_path) + "\n}";
}
