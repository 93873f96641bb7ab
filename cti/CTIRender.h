// The one-line text form of CTI messages and fields for traces: coded values
// by name, masks and identifiers in hex, the protocol's "none" values, time
// stamps with their local date and time.
#pragma once

#include <string>

class BaseElement;
class BaseMSG;

// Appends the value text of a field (ending in one space, except for task ids
// and the greeting type); "<missing> " for an absent field.
void CTIFieldValueText(BaseElement& field, std::string& text);

// Appends "Name:" and the value text when the field is shown and present (and
// not hidden by the process-wide switches); returns 1 when it appended.
int CTIFieldText(BaseElement& field, std::string& text);

// Appends "MsgType:", the type name, " (", the text of every field of the
// version, and ")".
void CTIMessageText(BaseMSG& msg, std::string& text, int version);
