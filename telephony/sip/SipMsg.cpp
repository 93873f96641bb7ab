/*
 * Copies a parsed sofia-sip message into a self-contained SipMsg value of plain strings and
 * vectors, so handlers never hold pointers into the stack's message. FromSip reads each header
 * only when the stack filled it in and leaves the defaults otherwise. Brief, IsSdp and Requires
 * then work only on the copied fields.
 */
#include "telephony/sip/SipMsg.h"

#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <strings.h>

namespace {

// A null pointer becomes an empty string, so an absent header part gives "" rather than undefined
// access.
std::string Str(const char* s) {
    return s ? std::string(s) : std::string();
}

// Walks a chain of token-list headers and appends every item of each header in order; a header
// with no items is skipped.
void Tokens(const msg_list_t* list, std::vector<std::string>& out) {
    for (; list; list = list->k_next) {
        if (!list->k_items) continue;
        for (const msg_param_t* p = list->k_items; *p; ++p) out.emplace_back(*p);
    }
}

}  // namespace

SipMsg SipMsg::FromSip(const sip_s* sip) {
    SipMsg m;
    if (!sip) return m;
    // A request takes its method from the request line, while a response only sets status and
    // phrase here and gets its method from CSeq below.
    if (sip->sip_request) {
        m.isRequest = true;
        m.method = Str(sip->sip_request->rq_method_name);
    } else if (sip->sip_status) {
        m.status = sip->sip_status->st_status;
        m.phrase = Str(sip->sip_status->st_phrase);
    }
    if (sip->sip_cseq) {
        m.cseq = sip->sip_cseq->cs_seq;
        // Only responses take the CSeq method, so a request keeps its request-line method.
        if (!m.isRequest) m.method = Str(sip->sip_cseq->cs_method_name);
    }
    if (sip->sip_call_id) m.callId = Str(sip->sip_call_id->i_id);
    if (sip->sip_from) {
        m.fromUser = Str(sip->sip_from->a_url->url_user);
        m.fromHost = Str(sip->sip_from->a_url->url_host);
    }
    if (sip->sip_to) {
        m.toUser = Str(sip->sip_to->a_url->url_user);
        m.toHost = Str(sip->sip_to->a_url->url_host);
        m.toTag = Str(sip->sip_to->a_tag);
    }
    for (const sip_contact_t* c = sip->sip_contact; c; c = c->m_next)
        m.contactHosts.push_back(Str(c->m_url->url_host));
    // The protocol and its parameters are rejoined with ';', so protocol "Q.850" with parameter
    // "cause=16" is stored as "Q.850;cause=16".
    for (const sip_reason_t* r = sip->sip_reason; r; r = r->re_next) {
        // The raw value as it stood: protocol then parameters.
        std::string v = Str(r->re_protocol);
        if (r->re_params)
            for (const msg_param_t* p = r->re_params; *p; ++p) v += ';' + std::string(*p);
        m.reasons.push_back(v);
    }
    Tokens(reinterpret_cast<const msg_list_t*>(sip->sip_unsupported), m.unsupported);
    Tokens(reinterpret_cast<const msg_list_t*>(sip->sip_require), m.require);
    if (sip->sip_rseq) m.rseq = sip->sip_rseq->rs_response;
    if (sip->sip_content_type) {
        m.contentType = Str(sip->sip_content_type->c_type);
        m.contentTypeFull = m.contentType;
        // contentType stays bare while contentTypeFull gains each parameter, e.g.
        // "application/sdp;charset=utf-8".
        if (sip->sip_content_type->c_params)
            for (const msg_param_t* p = sip->sip_content_type->c_params; *p; ++p)
                m.contentTypeFull += ';' + std::string(*p);
    }
    // The copy uses pl_len rather than stopping at a NUL, so a binary body keeps all its bytes.
    if (sip->sip_payload && sip->sip_payload->pl_data)
        m.body.assign(sip->sip_payload->pl_data, sip->sip_payload->pl_len);
    return m;
}

std::string SipMsg::Brief() const {
    std::string s;
    if (isRequest)
        s = method + " sip:" + toUser + "@" + toHost;
    else
        s = "SIP/2.0 " + std::to_string(status) + " " + phrase;
    // A 180 answer to an INVITE reads "SIP/2.0 180 Ringing callid=abc cseq=1 INVITE".
    s += " callid=" + callId + " cseq=" + std::to_string(cseq) + " " + method;
    return s;
}

bool SipMsg::IsSdp() const {
    // The comparison ignores case and uses the bare type, so "Application/SDP;charset=x" still
    // counts as SDP.
    return strcasecmp(contentType.c_str(), "application/sdp") == 0;
}

// Case-insensitive match against each Require token, e.g. Requires("100rel").
bool SipMsg::Requires(const char* option) const {
    for (const std::string& t : require)
        if (strcasecmp(t.c_str(), option) == 0) return true;
    return false;
}
