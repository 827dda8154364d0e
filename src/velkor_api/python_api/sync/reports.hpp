// What the sync agent's report and the sync item's report share: how their values are written
// and how a report's text is sent.
#pragma once

#include "velkor/function.hpp"

namespace velkor::sync {

// The report values that Python writes `x.isoformat() if x else "N/A"`,
// `x.value if hasattr(x, "value") else x` and `x or "N/A"`. Given an owner and an attribute's
// name, the attribute is read for the test and read again for the value, as Python reads
// `owner.name` twice in those expressions.

inline Ref not_available() {
    return str("N/A"_n);
}

inline Ref isoformat_or_na(const Ref& value) {
    return truthy(value) ? value.method("isoformat"_n)() : not_available();
}
template <Literal Text>
Ref isoformat_or_na(const Ref& owner, Name<Text> name) {
    return truthy(owner.attr(name)) ? owner.attr(name).method("isoformat"_n)() : not_available();
}

inline Ref value_or_itself(const Ref& value) {
    return value.has_attr("value"_n) ? value.attr("value"_n) : value;
}
template <Literal Text>
Ref value_or_itself(const Ref& owner, Name<Text> name) {
    return owner.attr(name).has_attr("value"_n) ? owner.attr(name).attr("value"_n)
                                                : owner.attr(name);
}

inline Ref or_na(const Ref& value) {
    return truthy(value) ? value : not_available();
}

// report_bug(BugReportCreateV3(subject=subject, description=report)); report_bug is a plain,
// blocking call and its result is not used.
template <Literal Subject>
Ref send_bug_report(const Globals& g, Name<Subject> subject, const Ref& report) {
    Ref bug_report = g["BugReportCreateV3"_n](
        Keywords{kw("subject"_n, str(subject)), kw("description"_n, report)});
    g["report_bug"_n](bug_report);
    return none();
}

} // namespace velkor::sync
