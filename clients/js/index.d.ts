// Types of korventaquillar-client (index.js).

/** The browser's local-network permission for this page; "unknown" where it cannot be read. */
export type PermissionState = "granted" | "denied" | "prompt" | "unknown";

/** Ends one request: on `signal` ("aborted") or after `timeout` ms ("timeout"). */
export interface CallOptions {
  signal?: AbortSignal;
  /** Milliseconds; no limit when left out (an adapter may be waiting for a PIN). */
  timeout?: number;
}

export interface ConnectOptions {
  /** Overall time-out in ms (default 5000); see the README for the one exception. */
  timeout?: number;
  /** Time-out of each address's attempt in ms (default 1500). */
  attemptTimeout?: number;
  /** Time-out in ms of the first attempt while the browser asks the user (default 60000). */
  promptTimeout?: number;
  /** Base URLs tried in order in place of `defaultAddresses`. */
  addresses?: readonly string[];
  /** Largest answer accepted, in bytes (default 32 MiB); larger ones fail "answerTooLarge". */
  maxAnswerBytes?: number;
  /** Ends the search ("aborted"). */
  signal?: AbortSignal;
}

/** Which adapter a session loads: `pathId`, or `libDir` and `comName`. */
export interface SessionOptions {
  pathId?: string;
  libDir?: string;
  comName?: string;
  /** The lowest service version the page accepts (required). */
  minServerVersion: string;
  /** The lowest adapter version the page accepts (the service's default is "0.0.0.0"). */
  minLibVersion?: string;
  /** The page's installer name; its version is reported as `installerVersion`. */
  installerName?: string;
}

/** What ended a wait for a token: one came, one went, or the time was up. */
export type TokenChange = "inserted" | "removed" | "timeout";

export interface TokenWaitOptions {
  /** Seconds to wait, a whole number from 1 to 120. */
  timeout: number;
}

/** A certificate whose private key is on one of the user's tokens (signing adapter). */
export interface Certificate {
  /** Names the certificate in signHash, signData and authenticate. */
  id: string;
  /** The token's label. */
  token: string;
  subject: string;
  issuer: string;
  serialNumber: string;
  notBefore: string;
  notAfter: string;
  keyType: "EC" | "RSA";
  keySize: number;
  curve: string;
  keyUsage: string[];
  /** What the key may be used for: authenticate ("authentication"), signHash and signData ("signing"). */
  purpose: ("authentication" | "signing")[];
  /** DER, Base64. */
  certificate: string;
}

/** Bytes, or their standard Base64. */
export type Bytes = string | ArrayBuffer | ArrayBufferView;

export type HashAlgorithm = "SHA-256" | "SHA-384" | "SHA-512";
export type Padding = "PKCS1" | "PSS";

export interface SignHashOptions<H extends Bytes | readonly Bytes[]> {
  certificateId: string;
  /** One hash, or an array of them signed as a batch with one PIN question. */
  hash: H;
  /** "SHA-256" when left out. */
  hashAlgorithm?: HashAlgorithm;
  /** RSA keys only; "PKCS1" when left out. */
  padding?: Padding;
}

export interface SignDataOptions {
  certificateId: string;
  data: Bytes;
  hashAlgorithm?: HashAlgorithm;
  /** Leaves the data out of the signature (true when left out). */
  detached?: boolean;
}

/** The login token a page sends to its server, which verifies it (docs/authentication.md). */
export interface AuthenticationToken {
  /** The authentication certificate, DER in Base64. */
  unverifiedCertificate: string;
  algorithm: "ES256" | "ES384" | "ES512" | "RS256" | "PS256";
  /** Base64; r‖s for ECDSA. */
  signature: string;
  format: "web-eid:1.0";
  /** Names the product and its version. */
  appVersion: string;
}

export interface ValueOptions {
  /** Host names whose pages may read the value ("*" is a wildcard). */
  domains: readonly string[];
  /** Minutes until the value expires, each read extending it; 0 (the default) never. */
  timeoutMinutes?: number;
}

/** Values of a call's parameters; each is sent as its String() text, null and undefined left out. */
export type ParameterValue = string | number | boolean | bigint | null | undefined;

/** A decoded answer: every key of the service's answer with its text. */
export type Answer = { result?: string } & Record<string, string>;

export interface Service {
  /** The address that answered, e.g. "https://127.0.0.1:56722". */
  readonly origin: string;
  /** The "ServerVersion" the first session reported; undefined before any session. */
  readonly version: string | undefined;
  /** Opens a session that loads the adapter. */
  openSession(options: SessionOptions, callOptions?: CallOptions): Promise<Session>;
}

export interface Session {
  /** The session id the service gave ("SessionID"). */
  readonly id: string;
  readonly serverVersion: string | undefined;
  readonly libVersion: string | undefined;
  readonly installerVersion: string | undefined;
  /** True once close() was called. */
  readonly closed: boolean;
  /** Calls an adapter function; the answer's values decoded. A result code is thrown. */
  call(name: string, params?: Record<string, ParameterValue>,
       callOptions?: CallOptions): Promise<Answer>;
  /** Stores `value` under `channel` for the pages of `options.domains`. */
  setValue(channel: string, value: string, options: ValueOptions,
           callOptions?: CallOptions): Promise<void>;
  /** The value of `channel`, or "" when there is none for this page. */
  getValue(channel: string, callOptions?: CallOptions): Promise<string>;
  /**
   * Waits until a token (a smart card) comes or goes, or the seconds are up (signing adapter).
   * A close() while it waits rejects it with "sessionClosed".
   */
  waitForTokenChange(options: TokenWaitOptions, callOptions?: CallOptions): Promise<TokenChange>;
  /** The certificates of the user's tokens; the first call asks the user to approve the page. */
  getCertificates(callOptions?: CallOptions): Promise<Certificate[]>;
  /** The signature (Base64) of one hash, or the signatures of a batch in the hashes' order. */
  signHash(options: SignHashOptions<Bytes>, callOptions?: CallOptions): Promise<string>;
  signHash(options: SignHashOptions<readonly Bytes[]>,
           callOptions?: CallOptions): Promise<string[]>;
  /** A CMS SignedData of the data, DER in Base64. */
  signData(options: SignDataOptions, callOptions?: CallOptions): Promise<string>;
  /**
   * The login token for this page's origin and the site's challenge (its nonce text, 44 to 128
   * characters); the key must be one whose purpose has "authentication".
   */
  authenticate(certificateId: string, challenge: string, options?: {padding?: Padding},
               callOptions?: CallOptions): Promise<AuthenticationToken>;
  /** Closes the session (once; later calls resolve at once); ends a token wait in progress. */
  close(callOptions?: CallOptions): Promise<void>;
}

export interface QuillarErrorOptions {
  code?: number | null;
  codeName?: string;
  cause?: unknown;
}

export class QuillarError extends Error {
  constructor(message: string, options?: QuillarErrorOptions);
  /** The service's result code, or null for an error the client found. */
  readonly code: number | null;
  /**
   * A result code's name (see `resultCodes`; "adapterError" for other codes 61000–61999), or
   * one of the client's: "serviceUnreachable", "permissionDenied", "badAnswer",
   * "answerTooLarge", "connectionLost", "sessionNotOpened", "originRefused", "sessionClosed",
   * "aborted", "timeout".
   */
  readonly codeName: string;
  /** For "originRefused": the adapter's answer text. */
  result?: string;
}

export class ServiceUnreachableError extends QuillarError {
  constructor(message: string, options?: {tried?: readonly string[];
    causes?: readonly string[]; cause?: unknown});
  /** The addresses tried, in order. */
  readonly tried: string[];
  /** The likely causes, as sentences for the user. */
  readonly causes: string[];
}

export class PermissionDeniedError extends QuillarError {
  constructor(message: string, options?: {tried?: readonly string[]; cause?: unknown});
  /** The addresses tried, in order. */
  readonly tried: string[];
}

/** 127.0.0.1 then localhost, for each of the ports 56722, 56822, 56922. */
export const defaultAddresses: readonly string[];

/** The service's result codes, number → codeName. */
export const resultCodes: Readonly<Record<number, string>>;

/** Finds the user's service on the loopback interface. */
export function connect(options?: ConnectOptions): Promise<Service>;

/** Reads the browser's local-network permission for this page. */
export function permissionState(): Promise<PermissionState>;
