# Throw-away code-signing credentials for the tests, made with openssl:
# sourced by the scripts that sign test builds.

# Makes, in DIR, a certificate authority (authority.key, authority.pem) and
# the extensions its signers get (extensions.cnf). Valid for as long as a
# release's testing takes: the test kit carries the signed copies to a
# Windows that checks the chain's time when the kit runs, days later.
# Usage: make_test_authority DIR
test_authority_days=30

make_test_authority() {
  local dir=$1
  cat >"$dir/extensions.cnf" <<'END'
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid
[any_usage]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = anyExtendedKeyUsage
authorityKeyIdentifier = keyid
[no_usage]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
authorityKeyIdentifier = keyid
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
END
  openssl req -x509 -newkey rsa:2048 -nodes -days "$test_authority_days" -subj "/CN=TQuillpak test authority" \
    -keyout "$dir/authority.key" -out "$dir/authority.pem" \
    -config "$dir/extensions.cnf" -extensions authority
}

# Issues, from the authority in DIR, a code-signing certificate named
# COMMON_NAME: DIR/SIGNER.key and DIR/SIGNER.pem. DAYS: how long it is
# valid, from now; -1 makes one that expired a day before it was issued.
# USAGE: the section of extensions.cnf it gets: signer (code signing),
# any_usage (any extended key usage), no_usage (no extended key usage at
# all, which Windows takes as any) or server (a web server's).
# Usage: issue_test_signer DIR SIGNER COMMON_NAME [DAYS [USAGE]]
issue_test_signer() {
  local dir=$1 signer=$2 name=$3 days=${4:-$test_authority_days} usage=${5:-signer}
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$name" \
    -keyout "$dir/$signer.key" -out "$dir/$signer.csr" -config "$dir/extensions.cnf" &&
    openssl x509 -req -days "$days" -in "$dir/$signer.csr" -CA "$dir/authority.pem" \
      -CAkey "$dir/authority.key" -CAcreateserial -out "$dir/$signer.pem" \
      -extfile "$dir/extensions.cnf" -extensions "$usage"
}

# Makes, in DIR, the authority and one signer named COMMON_NAME as a signing
# build takes them: DIR/signer.p12 (with the authority's certificate), locked
# with a random password that lives in DIR/password.
# Usage: make_test_pkcs12 DIR COMMON_NAME
make_test_pkcs12() {
  local dir=$1 name=$2
  make_test_authority "$dir" &&
    issue_test_signer "$dir" signer "$name" &&
    openssl rand -hex 24 >"$dir/password" &&
    openssl pkcs12 -export -inkey "$dir/signer.key" -in "$dir/signer.pem" \
      -certfile "$dir/authority.pem" -passout "file:$dir/password" -out "$dir/signer.p12"
}
