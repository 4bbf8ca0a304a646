/*
 * Joins the platform probe to the pure classification; the caste and its word each cost one fresh
 * probe.
 */
#include "core/detect.h"

#include "core/classify.h"
#include "platform/linux/stages/probe.h"

HwFacts detect_hw_facts() {
    return fill_hw_facts_platform();
}

DoredResult detect_dored() {
    const HwFacts facts = fill_hw_facts_platform();
    return classify_dored(facts);
}

std::string detect_dored_word() {
    return dored_name(detect_dored().dored);
}
