/*
 * Maps a caste to a string literal; without a default label, other values leave the switch and
 * reach the last return.
 */
#include "core/hw_facts.h"

const char* dored_name(Dored d) noexcept {
    switch (d) {
        case Dored::Mini:
            return "Mini";
        case Dored::User:
            return "User";
        case Dored::Developer:
            return "Developer";
        case Dored::Workstation:
            return "Workstation";
        case Dored::Rig:
            return "Rig";
    }
    return "Unknown";
}
