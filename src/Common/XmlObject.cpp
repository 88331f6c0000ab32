#include "Common/XmlObject.h"

void CXmlValueReceiver::AddElement(const std::string& name) {
    deliverValue();
    m_currentElement = name;
    onStart(name);
}

void CXmlValueReceiver::EndElement(const std::string& name) {
    deliverValue();
    m_currentElement.clear();
    onEnd(name);
}

void CXmlValueReceiver::SetElementValue(const std::string& text) {
    if (m_currentElement.empty()) {
        return;
    }
    if (m_value) {
        *m_value += text;
    } else {
        m_value = text;
    }
}

void CXmlValueReceiver::deliverValue() {
    if (m_value) {
        onValue(m_currentElement, *m_value);
        m_value.reset();
    }
}
