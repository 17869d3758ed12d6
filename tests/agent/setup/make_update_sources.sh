#!/usr/bin/env bash
# Makes signed update-sources lists and root bundles with the openssl command line, into OUTDIR:
#
#   list.txt               the list text that the good lists sign
#   bundle.der, bundle.pem the trusted root as a certs-only PKCS#7 bundle, DER and PEM
#   other_bundle.der       a bundle of a root that signed nothing here
#   good.up                signed by a valid signer under a valid intermediate of the root
#   nochain.up             signed under another root
#   tampered.up            good.up with one byte of its content changed
#   expired.up             signed by a signer that expired 30 days ago (intermediate valid)
#   expired_inter.up       signed by a valid signer whose intermediate expired 30 days ago
#   empty.up               an empty text, validly signed
#   soon.up                signed by a signer whose validity ends 2 hours from now
#   gentime.up             good.up with its signing time set to 2051, after the end of every
#                          certificate here, as a GeneralizedTime
#   late_utctime.up        good.up with its signing time set to 2040, also after their end, as a
#                          UTCTime
#   <name>.sha1            SHA-1 thumbprints (40 hex digits) of signer, expired_signer,
#                          inter_signer (the signer under the expired intermediate) and
#                          expired_inter
#
# Usage: make_update_sources.sh OUTDIR
set -euo pipefail

out=${1:?usage: make_update_sources.sh OUTDIR}
mkdir -p "$out"
cd "$out"

stamp() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
# One key for every certificate: what is tested is the chains and dates, and each key costs a run.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out test.key 2>/dev/null
newkey() { cp test.key "$1"; }

cat >ca.cnf <<'CNF'
[ ca ]
default_ca = issuer
[ issuer ]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[ any_name ]
commonName = supplied
organizationName = optional
[ v3_ca ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[ v3_signer ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = emailProtection
CNF
mkdir -p issued
: >index.txt
echo 1000 >serial

root() {
  newkey "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# issue NAME SUBJECT ISSUER EXTENSIONS START END
issue() {
  newkey "$1.key"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl ca -batch -notext -config ca.cnf -extensions "$4" -cert "$3.pem" -keyfile "$3.key" \
    -startdate "$(stamp "$5")" -enddate "$(stamp "$6")" -in "$1.csr" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
}


# sign LIST SIGNER CHAIN OUT
sign() {
  openssl smime -sign -nodetach -outform PEM -in "$1" -signer "$2.pem" -inkey "$2.key" -certfile "$3.pem" -out "$4"
}

root root "/O=Test Lists/CN=Test Lists Root"
root other_root "/O=Elsewhere/CN=Other Root"
issue inter "/O=Test Lists/CN=Test Lists Intermediate" root v3_ca "-1 day" "+3650 days"
issue signer "/O=Test Lists/CN=List Signer" inter v3_signer "-1 day" "+3650 days"
issue expired_signer "/O=Test Lists/CN=Expired Signer" inter v3_signer "-400 days" "-30 days"
issue soon_signer "/O=Test Lists/CN=Signer Ending Soon" inter v3_signer "-1 day" "+2 hours"
issue expired_inter "/O=Test Lists/CN=Expired Intermediate" root v3_ca "-400 days" "-30 days"
issue inter_signer "/O=Test Lists/CN=Signer Under Expired" expired_inter v3_signer "-1 day" "+3650 days"
issue other_inter "/O=Elsewhere/CN=Other Intermediate" other_root v3_ca "-1 day" "+3650 days"
issue other_signer "/O=Elsewhere/CN=Other Signer" other_inter v3_signer "-1 day" "+3650 days"

openssl crl2pkcs7 -nocrl -certfile root.pem -outform DER -out bundle.der
openssl crl2pkcs7 -nocrl -certfile root.pem -outform PEM -out bundle.pem
openssl crl2pkcs7 -nocrl -certfile other_root.pem -outform DER -out other_bundle.der

printf '[update]\nrepo=updates.example.test\nhives=/hives/$os/$territory/$lineage/$model\n' >list.txt
: >empty.txt

sign list.txt signer inter good.up
sign list.txt other_signer other_inter nochain.up
sign list.txt expired_signer inter expired.up
sign list.txt inter_signer expired_inter expired_inter.up
sign list.txt soon_signer inter soon.up
sign empty.txt signer inter empty.up

python3 - <<'PY'
import base64, hashlib
def der_of(path):
    pem = open(path).read()
    return base64.b64decode("".join(l for l in pem.splitlines() if not l.startswith("-----")))
for c in ("signer", "expired_signer", "inter_signer", "expired_inter"):
    with open(c + ".sha1", "w") as f:
        f.write(hashlib.sha1(der_of(c + ".pem")).hexdigest().upper() + "\n")
der = bytearray(der_of("good.up"))
at = der.find(b"updates.example")
der[at] ^= 0x20  # 'u' -> 'U'
b64 = base64.b64encode(bytes(der)).decode()
with open("tampered.up", "w") as f:
    f.write("-----BEGIN PKCS7-----\n")
    f.write("\n".join(b64[i:i + 64] for i in range(0, len(b64), 64)))
    f.write("\n-----END PKCS7-----\n")
PY

# Signing times that openssl does not choose: the signed attributes of a signed list are taken
# apart, the signing time replaced, and the attributes signed again by openssl.
python3 - <<'PY'
import base64, subprocess

def read_tlv(b, i):
    tag, n = b[i], b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[i:i + k], "big")
        i += k
    return tag, b[i:i + n], i + n

def tlv(tag, content):
    n = len(content)
    head = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + head + content

def items(content):
    out, i = [], 0
    while i < len(content):
        tag, value, i = read_tlv(content, i)
        out.append((tag, value))
    return out

def join(parts):
    return b"".join(tlv(t, v) for t, v in parts)

SIGNING_TIME = bytes.fromhex("06092A864886F70D010905")

def resign(src, dst, time_tag, when):
    pem = open(src).read()
    der = base64.b64decode("".join(l for l in pem.splitlines() if not l.startswith("-----")))
    _, info, _ = read_tlv(der, 0)
    info = items(info)                        # contentType, [0] signedData
    signed = items(items(info[1][1])[0][1])   # the SignedData's fields
    infos = items(signed[-1][1])
    signer = items(infos[0][1])
    at = next(k for k, (t, _) in enumerate(signer) if t == 0xA0)
    attrs = []
    for t, a in items(signer[at][1]):
        if a.startswith(SIGNING_TIME):
            a = SIGNING_TIME + tlv(0x31, tlv(time_tag, when.encode()))
        attrs.append(tlv(t, a))
    attrs.sort()  # DER orders a SET OF by its encodings
    open("attrs.der", "wb").write(tlv(0x31, b"".join(attrs)))
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", "test.key", "-out", "attrs.sig", "attrs.der"], check=True)
    signer[at] = (0xA0, b"".join(attrs))
    signer[-1] = (0x04, open("attrs.sig", "rb").read())
    signed[-1] = (0x31, join([(0x30, join(signer))] + infos[1:]))
    der = tlv(0x30, join([info[0], (0xA0, tlv(0x30, join(signed)))]))
    b64 = base64.b64encode(der).decode()
    with open(dst, "w") as f:
        f.write("-----BEGIN PKCS7-----\n" + "\n".join(b64[i:i + 64] for i in range(0, len(b64), 64)) + "\n-----END PKCS7-----\n")

resign("good.up", "gentime.up", 0x18, "20510101000000Z")
resign("good.up", "late_utctime.up", 0x17, "400101000000Z")
PY
