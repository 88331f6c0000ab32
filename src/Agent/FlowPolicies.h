#pragma once

class CDataCollectionPolicy;
class CPYXContextManager;

// The data-collection policies in force. The agent's state lock guards them: the main thread replaces them while it
// holds the lock exclusively, and the listener thread reads them while it holds it shared.

// The profile's policy for the current type of network. It filters and trims every flow record.
extern CDataCollectionPolicy g_profilePolicy;

// What the context providers need.
extern CDataCollectionPolicy g_providerPolicy;

// Excludes only what neither of the two wants, so that it is not even looked up.
extern CDataCollectionPolicy g_mergedPolicy;

void UpdateProfilePolicy();
void UpdateProviderPolicy(CPYXContextManager& contextManager);
