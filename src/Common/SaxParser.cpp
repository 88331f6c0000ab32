#include "Common/SaxParser.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <libxml/parser.h>

#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Owned.h"
#include "Platform/System/OwnFiles.h"

namespace {

IXmlObject* receiverOf(void* context, const char* callback) {
    auto* receiver = static_cast<IXmlObject*>(static_cast<xmlParserCtxt*>(context)->_private);
    if (receiver == nullptr) {
        ILogger::Log(LOGLEVEL_ERROR, callback, __FILE__, __LINE__, "No XMLObject provided.");
    }
    return receiver;
}

void AddElement(void* context, const xmlChar* name, const xmlChar** /*attributes*/) {
    if (IXmlObject* receiver = receiverOf(context, __func__)) {
        receiver->AddElement(reinterpret_cast<const char*>(name));
    }
}

void EndElement(void* context, const xmlChar* name) {
    if (IXmlObject* receiver = receiverOf(context, __func__)) {
        receiver->EndElement(reinterpret_cast<const char*>(name));
    }
}

void SetElementValue(void* context, const xmlChar* bytes, int length) {
    if (IXmlObject* receiver = receiverOf(context, __func__)) {
        receiver->SetElementValue(std::string(bytes, std::find(bytes, bytes + std::max(length, 0), 0)));
    }
}

[[gnu::format(printf, 2, 3)]] void errorCB(void* /*context*/, const char* format, ...) {
    std::array<char, 512> message{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message.data(), message.size(), format, arguments);
    va_end(arguments);
    LOG_ERROR("The following error occured while parsing the XML %s\n", message.data());
}

int readFile(void* file, char* buffer, int size) {
    return static_cast<int>(TEMP_FAILURE_RETRY(read(static_cast<UniqueFd*>(file)->Get(), buffer, size)));
}

// libxml2 builds a document even here, to hold the entities that the file declares.
void freeContext(xmlParserCtxt* context) {
    xmlFreeDoc(context->myDoc);
    xmlFreeParserCtxt(context);
}

using Context = Owned<xmlParserCtxt, freeContext>;

// We open the file ourselves: given a path, libxml2 would unpack a compressed file and look a missing one up in the
// XML catalogues, which may point to the network.
Context createContext(UniqueFd& file) {
    static std::once_flag initialised;
    std::call_once(initialised, xmlInitParser);

    // Errors outside the parser proper, such as those of an encoding, go to this handler of the thread, which prints.
    xmlSetGenericErrorFunc(nullptr, errorCB);

    // Without the handlers for entities and DTDs, nothing that the file refers to is loaded.
    xmlSAXHandler handlers{};
    handlers.startElement = AddElement;
    handlers.endElement = EndElement;
    handlers.characters = SetElementValue;
    handlers.error = errorCB;
    return Context(xmlCreateIOParserCtxt(&handlers, nullptr, readFile, nullptr, &file, XML_CHAR_ENCODING_NONE));
}

} // namespace

LV_STATUSCODE CSaxParser::startParser(const std::string& path) {
    // A pipe or a device in the file's place would hold the caller for ever. What another user could have written is
    // not believed, since the data directory may have the wrong mode. A link is followed: management may deploy one.
    std::string objection;
    UniqueFd file = OpenOwnFile(path, O_RDONLY, objection);
    if (!objection.empty()) {
        LOG_ERROR("The file is refused, since %s", objection.c_str());
        return LV_FAILURE;
    }
    const Context context = file ? createContext(file) : nullptr;
    if (!context) {
        LOG_ERROR("xmlCreateFileParserCtxt Null pointer");
        return LV_FAILURE;
    }
    context->_private = m_receiver;
    xmlCtxtUseOptions(context.get(), XML_PARSE_NONET);

    if (const int result = xmlParseDocument(context.get()); result != 0) {
        LOG_ERROR("xmlParseDocument %d", result);
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}
