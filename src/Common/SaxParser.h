#pragma once

#include <string>

#include "Common/XmlObject.h"
#include "Platform/Runtime/Status.h"

// Reports the elements and texts of an XML file to a receiver, on the calling thread. It reads nothing but that file:
// no external DTD, entity or catalogue.
class CSaxParser {
public:
    explicit CSaxParser(IXmlObject* receiver) : m_receiver(receiver) {}

    // When a document is not well-formed, the receiver has already been given the part before the fault.
    LV_STATUSCODE startParser(const std::string& path);

private:
    IXmlObject* const m_receiver;
};
