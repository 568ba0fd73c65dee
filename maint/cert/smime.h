// S/MIME for outgoing mail: a detached signature with the server pair, or
// encryption for the recipient certificate "/flash/cert_mime.pem"
// (smtp_encrypt). The signer's certificate travels along only with
// smtp_attpkey.
#ifndef MAINT_CERT_SMIME_H
#define MAINT_CERT_SMIME_H

struct ByteBuffer;

// Reads the input file (inPath) or the content of input, writes the
// S/MIME message to outPath or as the content of output. False when
// either side is missing, the certificate or key is missing, the library
// fails, or the message cannot be delivered whole.
bool writeSmimeMessage(const char* inPath, const ByteBuffer* input, ByteBuffer* output, const char* outPath);

#endif
