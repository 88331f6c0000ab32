#pragma once

#include <optional>
#include <string>

// Receives the events of an XML document, on the thread that parses it.
class IXmlObject {
public:
    virtual ~IXmlObject() = default;

    virtual void AddElement(const std::string& name) = 0;
    virtual void EndElement(const std::string& name) = 0;

    // One run of character data, which may be only a piece of the element's text.
    virtual void SetElementValue(const std::string& text) = 0;
};

// A receiver that sees each value once and whole, although the parser splits a text at references, at non-ASCII
// characters and at the end of its buffer. The value is the text before the element's first child or its end; an
// element without any has no value.
class CXmlValueReceiver : public IXmlObject {
public:
    void AddElement(const std::string& name) final;
    void EndElement(const std::string& name) final;
    void SetElementValue(const std::string& text) final;

protected:
    virtual void onStart(const std::string& element) = 0;
    virtual void onValue(const std::string& element, const std::string& value) = 0;
    virtual void onEnd(const std::string& element) = 0;

private:
    void deliverValue();

    std::string m_currentElement;
    std::optional<std::string> m_value;
};
