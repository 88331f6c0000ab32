#pragma once

// Asks that the calling thread run soon after it is woken, even on a busy machine: it has only a millisecond or two to
// look at a short-lived process. It gets no larger share of the processor. Linux heeds this since 6.12.
void PreferPromptWakeUps();
