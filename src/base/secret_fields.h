// What the diagnostic log may write of a field's value: nothing of a field whose name says it
// holds a secret (a password, a token, a card number), and no more than the first 4 KiB of any
// other, so that the log keeps no secret and a client cannot make it grow by the size of its
// bodies. Only the writing changes: every value is screened whole, whatever its name. Tested in
// tests/unit/base/secret_fields_test.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace screenproxy::base {

// Bytes of a value written before it is cut short.
inline constexpr size_t kTracedValueLimit = 4096;

// True when the field name, with ASCII letters compared without regard to case and with "-" and
// "_" left out, contains one of the secret words: password, passwd, passphrase, pwd, secret,
// token, apikey, auth (authorization, oauth), privatekey, and the card words creditcard,
// cardnumber, cardno, ccnum, cvv, cvc. "Contains" because real names join words
// (user_password, csrf_token, newPassword, X-Api-Key): a list of exact names would always miss
// some. A name that contains a word by chance (author) only costs the line its value.
bool isSecretFieldName(std::string_view name);

// What the log writes in place of the value of the named field: "<N bytes>" for a secret-named
// field (N its size), the first kTracedValueLimit bytes then " ... (N bytes)" for a longer
// value, else the value itself. The result is the value or a view of scratch.
std::string_view tracedValue(std::string_view name, std::string_view value, std::string& scratch);

}  // namespace screenproxy::base
