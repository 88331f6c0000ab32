#pragma once

#include <memory>

#include "Common/DataCollectionPolicy.h"

class PYXFlowObject;

// Feeds other modules of the suite with context that it draws from the flows.
class IPYXContextProviderService {
public:
    virtual ~IPYXContextProviderService() = default;

    // Listener thread; must not block.
    virtual void OnFlow(const std::shared_ptr<PYXFlowObject>& flow) = 0;

    virtual FieldActions GetRequiredFields() const = 0;

    // Whether anybody is listening. Any thread.
    virtual bool IsActive() const = 0;
};
