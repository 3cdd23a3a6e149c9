// Small certificates and keys for tests of what the panel parses: two
// self-signed CAs (RSA 1024, valid for a century), a leaf certificate of
// the first with serial 1A2B, a revocation list of each CA, the first CA's
// key in its PKCS#8, traditional and encrypted ("x") forms, and an OpenVPN
// static key; and a certificate as easy-rsa issues it (its text form before
// the block) with its CA. Made once with openssl and easy-rsa; nothing here
// secures anything.
#pragma once

namespace corvatel::testing::pem {

inline constexpr char kCa1Cert[] = R"(-----BEGIN CERTIFICATE-----
MIICFzCCAYCgAwIBAgIURMUGB+T3w+xPZ0OPN+OFDbgKuvkwDQYJKoZIhvcNAQEL
BQAwFjEUMBIGA1UEAwwLRml4dHVyZSBjYTEwIBcNMjYxMjE2MTI0NTM3WhgPMjEy
NjExMjIxMjQ1MzdaMBYxFDASBgNVBAMMC0ZpeHR1cmUgY2ExMIGfMA0GCSqGSIb3
DQEBAQUAA4GNADCBiQKBgQDEbaPAU2zBXHwxSqkItu5TgKESHHq3eUj0sA/2+AIC
8o2vY1aGM7jdz89ggHsXIViwhVBEOEEjqLvVODCA/IjvP4TTn8HIz4ZYOx5uKe6V
Kh5nHkJSfcdcdISWQHK10SdzzJ+ZHrG8W+jeGc+RnflrQsqbSSUDj2lGeVduRpyj
xQIDAQABo2AwXjAdBgNVHQ4EFgQUOVGEsqLMlpafr2MEdgZrmO5qA60wHwYDVR0j
BBgwFoAUOVGEsqLMlpafr2MEdgZrmO5qA60wDwYDVR0TAQH/BAUwAwEB/zALBgNV
HQ8EBAMCAQYwDQYJKoZIhvcNAQELBQADgYEAp/v5J36npQjLd7gWLOtf05AJSClK
mUqX7sbNCmr2cFSXkoIxbT/mlo4oDymE0EYxZdJ6XTygwjN6FQmNhifELRIvZaDo
S7/aPlI0yv05khYqBtTf9P1VfxRi6VKegRNo/FIhicmeL4jNfjHk3p/s+zyrB2xu
XKA1Yz/GqqYa7yI=
-----END CERTIFICATE-----
)";

inline constexpr char kCa1Key[] = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAMRto8BTbMFcfDFK
qQi27lOAoRIcerd5SPSwD/b4AgLyja9jVoYzuN3Pz2CAexchWLCFUEQ4QSOou9U4
MID8iO8/hNOfwcjPhlg7Hm4p7pUqHmceQlJ9x1x0hJZAcrXRJ3PMn5kesbxb6N4Z
z5Gd+WtCyptJJQOPaUZ5V25GnKPFAgMBAAECgYA6XiH0elWst2Cn/Plxf3oeEfDK
wu+sKTwGiXKU/mkKmyyC20/QnPnn32JN2J+65cvG2DZbryOcBv2ZhBLVoTTG7WoH
SOdL4HdRhi/CiNRljXGMiBEWkk0AH+a4XT5nKYW1tc851lC1FRgrDbR3/3J2glxI
l41yNWoMlS0PDmW5wQJBAO1+g878ImWzAySEe+wXxRxGIfGerMOfd/t/Hcg4Z/3z
4VywoxIJrqy/JcetmsvhLRm07ue/fNskbYHiqWVxnMkCQQDTu/NImdaVHKITgiSb
trSvz+IxKpfTt32pSAl+bCW0iL17kXkrx0TzlU2AEfTgT/R7IUFgWCxa+s+QgOLp
XFkdAkEAw7CYiUgmS6hKcZ+cwLgBWb/MHlyBvJs88QUYFC+uOIno60g8xhMmU/8Y
8URyJYaAdAsrQ9f72FJWzUxoCkeoSQJBALUpWU1DI1DOAPcEIWKB/zN2gShkMyfZ
FdGja0waKGDBpq51l+GXTC3GD1uHAahzgNFhcNiIWNs3QiV3wa69bxkCQBFz1JNr
DhPTayp4W5v2bTakkBT8Bo5Re+Z4/LKf3cuTLtzUzyjXT/9rtiCBHSZ2Nw5si6Fr
KRDL3O0TeqXeu4A=
-----END PRIVATE KEY-----
)";

inline constexpr char kCa1RsaKey[] = R"(-----BEGIN RSA PRIVATE KEY-----
MIICXQIBAAKBgQDEbaPAU2zBXHwxSqkItu5TgKESHHq3eUj0sA/2+AIC8o2vY1aG
M7jdz89ggHsXIViwhVBEOEEjqLvVODCA/IjvP4TTn8HIz4ZYOx5uKe6VKh5nHkJS
fcdcdISWQHK10SdzzJ+ZHrG8W+jeGc+RnflrQsqbSSUDj2lGeVduRpyjxQIDAQAB
AoGAOl4h9HpVrLdgp/z5cX96HhHwysLvrCk8BolylP5pCpssgttP0Jz5599iTdif
uuXLxtg2W68jnAb9mYQS1aE0xu1qB0jnS+B3UYYvwojUZY1xjIgRFpJNAB/muF0+
ZymFtbXPOdZQtRUYKw20d/9ydoJcSJeNcjVqDJUtDw5lucECQQDtfoPO/CJlswMk
hHvsF8UcRiHxnqzDn3f7fx3IOGf98+FcsKMSCa6svyXHrZrL4S0ZtO7nv3zbJG2B
4qllcZzJAkEA07vzSJnWlRyiE4Ikm7a0r8/iMSqX07d9qUgJfmwltIi9e5F5K8dE
85VNgBH04E/0eyFBYFgsWvrPkIDi6VxZHQJBAMOwmIlIJkuoSnGfnMC4AVm/zB5c
gbybPPEFGBQvrjiJ6OtIPMYTJlP/GPFEciWGgHQLK0PX+9hSVs1MaApHqEkCQQC1
KVlNQyNQzgD3BCFigf8zdoEoZDMn2RXRo2tMGihgwaaudZfhl0wtxg9bhwGoc4DR
YXDYiFjbN0Ild8GuvW8ZAkARc9STaw4T02sqeFub9m02pJAU/AaOUXvmePyyn93L
ky7c1M8o10//a7YggR0mdjcObIuhaykQy9ztE3ql3ruA
-----END RSA PRIVATE KEY-----
)";

inline constexpr char kCa1EncryptedKey[] = R"(-----BEGIN RSA PRIVATE KEY-----
Proc-Type: 4,ENCRYPTED
DEK-Info: AES-128-CBC,FAF9857CD1CB56F4DCCC4EE0E4D68BCB

oedJh/9cqcnM382jlF4HoY5o9+cQRdTzta1qyyNvhT3eBo7erMw6qzMl+eDgrKG9
i+mS+ccwS+HfhR2OxMLeCE67Sm0d671jc+0310IXD5H/A16mre8WOyh51i1/YGPV
3wlFy6h90rhfFLyynBVtV+BBKLv/vSTSD0Km2jBUDcjk0f7uo5zn76NmLrcHNFkJ
oZlbD0s7/wqF0JJet0dRKOGtmjVsVzWjo1XRZ4gMI58HttILF5c4WvuKyCcbRp+f
Hz7f+8tkFmbqMPLoIyAnkcPVO3jUb0LJBn+sfBmVXHFbxxhu7RLuLLcG4u7JSslk
eedIsDrbs53iZYWbicVgX+1pYZWFeAtnwyt5sXKwootqVrU6T6JwpiswbpMIbL15
VwSfnqEujZtEpbLNlUeDfafxlDDQUpu+VUJmGp+oAx43NE91Q2eFBVPdDVDs8jpi
8TjUfSbJiyN5rnXM7UWs4Sg8qH4lYAr65EihaCA2T6ZqvJ/OF84HTQNgtDSiDKiB
kghN4vQRXWOJ7F639/tXnv0QrVt10YW+FWZPA/sjShG5G1si4lxZ6A9jFk2t7I/S
7yMzhDBLfoTAl8HXdXVOpjvaiArGJmhQKhHrGlSxT5PXwBjvFSn6MnJ40taCM1R+
EHF7EsfW5T6uegW6/NFN2xjUsmIu+r8fOA6rEmL7rVp6iJdOvhBT3xUW2U92nRRK
XfObRosqbySx0VteoVkKOqaWafYbPgBYl5arK1E0ajnyd0tkzXZtwalNFIkWaGmC
UCSQkyuRu7eynu16KXugJjAE0EXa7FDpD9DTslezKQhpLwwAtjEL3siypNCXIUl7
-----END RSA PRIVATE KEY-----
)";

inline constexpr char kCa1Crl[] = R"(-----BEGIN X509 CRL-----
MIHvMFoCAQEwDQYJKoZIhvcNAQELBQAwFjEUMBIGA1UEAwwLRml4dHVyZSBjYTEX
DTI2MTIxNjEyNDUzN1oYDzIxMjYxMTIyMTI0NTM3WqAOMAwwCgYDVR0UBAMCAQEw
DQYJKoZIhvcNAQELBQADgYEAHvQ0ld1Or0y6kX+nCMdNKxbXP9iH0wWwuVI/2hCj
BFUafnlqTktBGKVLGp4RZO7/h2vJhgzVFQfLo+oQ7ws1lzHUvaUFiD1dZOE5yTor
aSn9powX59bi3S8V5nB1v5xXLHgSTUvsgDbw+kaJnPxBwO22BN4oDeRPsad2qmdf
/iw=
-----END X509 CRL-----
)";

inline constexpr char kCa2Cert[] = R"(-----BEGIN CERTIFICATE-----
MIICFzCCAYCgAwIBAgIUdcXJChfz03ai6izSLz3W3asO2lIwDQYJKoZIhvcNAQEL
BQAwFjEUMBIGA1UEAwwLRml4dHVyZSBjYTIwIBcNMjYxMjE2MTI0NTM3WhgPMjEy
NjExMjIxMjQ1MzdaMBYxFDASBgNVBAMMC0ZpeHR1cmUgY2EyMIGfMA0GCSqGSIb3
DQEBAQUAA4GNADCBiQKBgQDSSYJsBs4O4ZRx/lX8tW+RtrIwga9eQDqvtfMJGNfM
aZsqHTZyTTWRXqQPlVdiJCmGa5WzTjJlPHb+6VI0wNrE07CaiK+bcJLZfWD7Pxcz
Ul0FgDAAbwxbDBEbPOiOOifgfWPsyMPIwq+97bi812+qfT7j1aQamqntWm01/MwY
3QIDAQABo2AwXjAdBgNVHQ4EFgQUNvKn4nGfktjo2BIp/jCheeyrT9gwHwYDVR0j
BBgwFoAUNvKn4nGfktjo2BIp/jCheeyrT9gwDwYDVR0TAQH/BAUwAwEB/zALBgNV
HQ8EBAMCAQYwDQYJKoZIhvcNAQELBQADgYEAVL44sFXlVBit5le00t510SHQAIeS
fuhi/amWskkJAcBJne1BHwWqtyqOyibYfq4x1qr5VHRYEGznt2XJkoolybQYYmbc
cT3atOUEHhyREEK8EcQm4CTJPki90Oro+Vxjs1mEyUoMo1XLJXnpqhqMf8oo94dN
sN5YNuklozn9/8o=
-----END CERTIFICATE-----
)";

inline constexpr char kCa2Key[] = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBANJJgmwGzg7hlHH+
Vfy1b5G2sjCBr15AOq+18wkY18xpmyodNnJNNZFepA+VV2IkKYZrlbNOMmU8dv7p
UjTA2sTTsJqIr5twktl9YPs/FzNSXQWAMABvDFsMERs86I46J+B9Y+zIw8jCr73t
uLzXb6p9PuPVpBqaqe1abTX8zBjdAgMBAAECgYEApyI1vpZKABnaWh/DR+8MlcuX
JGZuc4KpIi6C06AjJBxrbrV5KK+k+700uA4CPcZwGp43hSOJelzsVv4qkDMXrBak
zQ3c3IBEUvZ+hosaRr97voBmUxSiBeAZdlIDHRZVau8QUY0gdVzBbjbDd/kyTKPo
AqbHEaFhdGQnY+VDRgECQQD5qJI0U5OyoioGb9/UuMhlr5OfZ8O8KDBthHZNe7cr
j/njgr8jv36zluu32fCqo4Nnj3m8dfbTshwLBK+2TkhxAkEA16DsIBiqsK+ZHjuh
INcJVBJiXco5qCHiL1xytYCpKmsSazFsaKdUQYxIorHI2W6WFqUy5tg6TeR77E7j
jeWtLQJBAKYut2NtXptBpoeyYGPQvFQzkyhAgeH1Pocn7TeWak7s/4GZvnGlPkl8
5Fr1D2YGgamlr3rraulvXYtYCz5mzYECQGbjIyghfPi3oQEbBMQttwbFiugjwSUn
ncxpeVZ/oLhbxLsfJxI8nWh1bocq+6I8MSN3CfW6QP+/wR29erjPWbUCQBcbrRe/
MyscO1rkCmU5SlWlv+xyLM72GyHCP8cNzN7MK1nuQTsGLdkg9wXm2sDHoxH0s46L
vgnXTz/gu9v8Y0U=
-----END PRIVATE KEY-----
)";

inline constexpr char kCa2Crl[] = R"(-----BEGIN X509 CRL-----
MIHvMFoCAQEwDQYJKoZIhvcNAQELBQAwFjEUMBIGA1UEAwwLRml4dHVyZSBjYTIX
DTI2MTIxNjEyNDUzN1oYDzIxMjYxMTIyMTI0NTM3WqAOMAwwCgYDVR0UBAMCAQEw
DQYJKoZIhvcNAQELBQADgYEAcC71kC9pzi4gXIHluETB7TEM3usPZQJc/QuNBVtN
+lVEoujQwTS5BAONt2edogM4fY43ihyoCAwufWw0sSQfXuiYy6Fp0MVF+lkLPI3a
UMRZSTs8zFN4KKnJgLCUN2pcTaj919aHtBDkwo66DP/l9gWZnuexCbrSE9+TkzJI
sjA=
-----END X509 CRL-----
)";

inline constexpr char kLeafCert[] = R"(-----BEGIN CERTIFICATE-----
MIIBlzCCAQACAhorMA0GCSqGSIb3DQEBCwUAMBYxFDASBgNVBAMMC0ZpeHR1cmUg
Y2ExMCAXDTI2MTIxNjEyNDUzN1oYDzIxMjYxMTIyMTI0NTM3WjAPMQ0wCwYDVQQD
DARsZWFmMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCtE7BnjE+jgHIbT8N+
QVOphrgR+78KXSf/YcREntqS9BJtCOIsrPOvbMkaC8/JiCSytMY3Z+8nMCQQ1r4t
LY5tOIKv9fdec1amPS4OAAm5GJFlOHRNWkdlnxH052H4hnpEkcratxUcMNGRGXP2
3w1sgSS/umyRPMeN484MYg0aYQIDAQABMA0GCSqGSIb3DQEBCwUAA4GBAJP+nQzT
h6ZrFVn9pMurHmJEKXCxNVC+OhkMgv+9cNWQF6cMMdg2xAMHNTFsUm6az753YHsL
CEsql5X6Ou+iaLHp/AtjBh6HpP+ibmamIoaC0BQZbAIVwKL7sClN9+X7ZztWR/fq
C7OXSTZ4qGUdnEqN5+y5Fs4iKrjD3xQFGGCH
-----END CERTIFICATE-----
)";

inline constexpr char kLeafKey[] = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAK0TsGeMT6OAchtP
w35BU6mGuBH7vwpdJ/9hxESe2pL0Em0I4iys869syRoLz8mIJLK0xjdn7ycwJBDW
vi0tjm04gq/1915zVqY9Lg4ACbkYkWU4dE1aR2WfEfTnYfiGekSRytq3FRww0ZEZ
c/bfDWyBJL+6bJE8x43jzgxiDRphAgMBAAECgYB/vDhFM9jS4slUPtoZJD2KsFLJ
cvLbw0TxxkYEHvlR27B9qEDEmCCBJ9iD0JPaORBck+52lc57LZxwkQxqa2ThH4R5
hFPiv2NQwKkybYMqErG9UlVPQ8iNaTszPY2wDZSzWsHZZlwSwgiXq80QfZ3uKYYf
3zG75IBOVfVg4Oh0AQJBAOIT9340+bddqKICs8H6RyFGw85Bpskplc4KaHHHwECg
hGiX+jTMzQUecy1vTIlrvzbizT83yi0TayHlXt2djYkCQQDD++0CkgBdxZYvkWFn
sf+ciEfMKdXFv6MCWs/SU5sfzWG9tQOxrTRV+00RVr5uyoRZI6pNYjG69HsMv/5F
zggZAkEAyj6adSjnDAaZSPWp4aoH39jyaZ2JmwO8o+njrYXIkwgF65uplXpxHlcz
Kj4a9gSRtoQGoLtD/jcU6+nJh+/eIQJBAItM51uqVuRP6r4IwYko9ZxXKWEuYynZ
Wo3z6j9++YWTP+PNY8DIcaijpFWsqFKrU4LgXM3/+4T8/PFFDgCjvxECQDYGJbcE
ayF2j/hLnPqEVuDv/+NwyjoSLxqOCs10Gbota17jUYvFioyDQd34I/6SanBhtEEK
1/LLLTxJnhwhXJY=
-----END PRIVATE KEY-----
)";

inline constexpr char kStaticKey[] = R"(#
# 2048 bit OpenVPN static key
#
-----BEGIN OpenVPN Static key V1-----
04b6d8b0a11f2d9d7fc0ebb38c232bd1
09367070d6c2e1f621420f77f8c70803
53476cdadf73c505e8cd20f833b046f4
b5e2e24b2803faef1db017f53a8b4c09
0561b798ab9d30093ebebc52373b0942
1ad6150b9cd47d28078eb5825c315fdf
deec1702bc80ba2d2033d6531effe815
1f400c44920a2ddb3b4a73c6d7d69737
d9e829298baecb202bb85e7c17984935
8f892392b2a7d87fb8881b3c53b31ad1
bdc0b3616d95a88f3376bac0d5337444
b40c4e115b58e276f8948aefda4295b3
4f569123550f5365c42ad305c169d0a4
b58575440083127ef7ff711d55ebb0cc
233203793c1b5aaa6d5ed269507a35fe
506fe997f4d90f0e4d556ef815229a59
-----END OpenVPN Static key V1-----
)";

inline constexpr char kEasyRsaCaCert[] = R"(-----BEGIN CERTIFICATE-----
MIIBpDCCAUqgAwIBAgIUMk0lDk6D+0fK8zdvEf28qpefHsEwCgYIKoZIzj0EAwIw
DTELMAkGA1UEAwwCY2EwHhcNMjYxMjE2MTI1NzI0WhcNMzYxMjEzMTI1NzI0WjAN
MQswCQYDVQQDDAJjYTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABN7d40V9Uw14
s5tFJntwhseJXO6KUoYff5gcQPpHFdjvlAJSuZ+S0ojrKj0SZnCkHzlsVKw5OyBC
Uw4HhXq0NfCjgYcwgYQwDAYDVR0TBAUwAwEB/zAdBgNVHQ4EFgQUGPAyaF47ls3V
SZoS41gB3HBHyTcwSAYDVR0jBEEwP4AUGPAyaF47ls3VSZoS41gB3HBHyTehEaQP
MA0xCzAJBgNVBAMMAmNhghQyTSUOToP7R8rzN28R/byql58ewTALBgNVHQ8EBAMC
AQYwCgYIKoZIzj0EAwIDSAAwRQIhAJm5DFNS0Cvl5k/vsmAgS3BE1oahogz9dr97
o7lshkXsAiBo42MU9zHxOnivY+LMPyPi6g/DtbhBg3JUfk3Tq5JStw==
-----END CERTIFICATE-----
)";

inline constexpr char kEasyRsaIssuedCert[] = R"(Certificate:
    Data:
        Version: 3 (0x2)
        Serial Number:
            3a:9c:29:ca:0c:72:1e:dd:67:5a:95:b8:c1:46:92:cd
        Signature Algorithm: ecdsa-with-SHA256
        Issuer: CN=ca
        Validity
            Not Before: Dec 16 12:57:24 2026 GMT
            Not After : Mar 20 12:57:24 2029 GMT
        Subject: CN=carol
        Subject Public Key Info:
            Public Key Algorithm: id-ecPublicKey
                Public-Key: (256 bit)
                pub:
                    04:e2:2a:9b:73:48:0b:6e:ed:3b:48:46:ed:2d:3b:
                    dd:79:b5:de:09:46:3c:18:03:5c:eb:71:6b:e3:28:
                    a7:13:3d:dd:5a:a0:e5:bd:45:ef:86:68:af:40:83:
                    37:6b:07:75:24:68:68:2b:4a:e1:16:1b:81:5a:2b:
                    a6:eb:fa:e3:c9
                ASN1 OID: prime256v1
                NIST CURVE: P-256
        X509v3 extensions:
            X509v3 Basic Constraints: 
                CA:FALSE
            X509v3 Subject Key Identifier: 
                6E:49:6A:88:0E:7D:E1:F4:03:0A:0B:96:0C:0F:0B:DF:E2:FF:C0:29
            X509v3 Authority Key Identifier: 
                keyid:18:F0:32:68:5E:3B:96:CD:D5:49:9A:12:E3:58:01:DC:70:47:C9:37
                DirName:/CN=ca
                serial:32:4D:25:0E:4E:83:FB:47:CA:F3:37:6F:11:FD:BC:AA:97:9F:1E:C1
            X509v3 Extended Key Usage: 
                TLS Web Client Authentication
            X509v3 Key Usage: 
                Digital Signature
    Signature Algorithm: ecdsa-with-SHA256
    Signature Value:
        30:44:02:20:37:24:c8:4f:2a:ca:ec:ee:2d:17:b1:ff:cc:86:
        55:4d:2b:ce:0b:bc:51:30:0e:46:a6:ea:b3:d5:3a:56:27:37:
        02:20:7f:50:67:80:dd:3a:63:26:91:d8:af:cc:d1:0f:cb:65:
        50:39:e2:00:98:1d:dd:dd:75:ae:6f:14:a4:55:28:ce
-----BEGIN CERTIFICATE-----
MIIBtDCCAVugAwIBAgIQOpwpygxyHt1nWpW4wUaSzTAKBggqhkjOPQQDAjANMQsw
CQYDVQQDDAJjYTAeFw0yNjEyMTYxMjU3MjRaFw0yOTAzMjAxMjU3MjRaMBAxDjAM
BgNVBAMMBWNhcm9sMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE4iqbc0gLbu07
SEbtLTvdebXeCUY8GANc63Fr4yinEz3dWqDlvUXvhmivQIM3awd1JGhoK0rhFhuB
Wium6/rjyaOBmTCBljAJBgNVHRMEAjAAMB0GA1UdDgQWBBRuSWqIDn3h9AMKC5YM
Dwvf4v/AKTBIBgNVHSMEQTA/gBQY8DJoXjuWzdVJmhLjWAHccEfJN6ERpA8wDTEL
MAkGA1UEAwwCY2GCFDJNJQ5Og/tHyvM3bxH9vKqXnx7BMBMGA1UdJQQMMAoGCCsG
AQUFBwMCMAsGA1UdDwQEAwIHgDAKBggqhkjOPQQDAgNHADBEAiA3JMhPKsrs7i0X
sf/MhlVNK84LvFEwDkam6rPVOlYnNwIgf1BngN06YyaR2K/M0Q/LZVA54gCYHd3d
da5vFKRVKM4=
-----END CERTIFICATE-----
)";

// Diffie-Hellman parameters: the 2048-bit group ffdhe2048, and a 512-bit
// group too small to keep a session secret.
inline constexpr char kDh2048[] = R"(-----BEGIN DH PARAMETERS-----
MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz
+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a
87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7
YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi
7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD
ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==
-----END DH PARAMETERS-----
)";
inline constexpr char kDh512[] = R"(-----BEGIN DH PARAMETERS-----
MEYCQQCd1XRodHdyrOGdypBPK87ewRqT9UIS56QjpMx+cu00P+TByuBlTCrBsWfN
d6i1GTl3boM6oLGCpKtiUYM6xj6PAgEC
-----END DH PARAMETERS-----
)";

// A certificate request of an EC key, subject /CN=leaf.
inline constexpr char kLeafRequest[] = R"(-----BEGIN CERTIFICATE REQUEST-----
MIHKMHECAQAwDzENMAsGA1UEAwwEbGVhZjBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABIJFqznQvPQE84eV5NgadrYnDO5xBvmyF+SCNQPo0qSudcUThpMiqaYvgNVz
PBTa0yYKMnE7/j+KnEov69Acpz6gADAKBggqhkjOPQQDAgNJADBGAiEAuMNd2od1
dQ0H+ckM6IGF8963XISTqpB/HboucU3E/9oCIQDpUe7qmNyJkZh2fOxY9Z7JnoWQ
osW2gqhz4jTgNf6pRA==
-----END CERTIFICATE REQUEST-----
)";

}  // namespace corvatel::testing::pem
