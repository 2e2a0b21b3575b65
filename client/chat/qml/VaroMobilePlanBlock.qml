import Varo.Kit.Phone

// A message's plan on the phone: the phone kit's checklist, titled "Plan", with no progress line.
VaroChecklistList {
    objectName: "phonePlan"
}
