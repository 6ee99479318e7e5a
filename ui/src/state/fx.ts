// Streams over cells and other sources (anything with `value`, `up` and `down`). A stream's
// `up` returns the function that unsubscribes, unlike a cell's `up`, which returns the cell.

export interface Source<T = any> {
  value: T;
  up(listener: (value: T, ...rest: any[]) => void): any;
  down(listener: (value: T, ...rest: any[]) => void): any;
}

type Forward = (value: any) => void;
type Subscribe = (forward: Forward) => () => void;

export class Stream<T = any> {
  readonly __q = true;
  private readonly _subscribe: Subscribe;
  private readonly _value: () => T;
  private readonly _subs = new Map<Function, (() => void)[]>();

  constructor(subscribe: Subscribe, value: () => T) {
    this._subscribe = subscribe;
    this._value = value;
  }

  get value(): T {
    return this._value();
  }

  up(listener: (value: T) => void): () => void {
    let done = false;
    const stop = this._subscribe((v) => listener(v));
    const unsubscribe = () => {
      if (done) return;
      done = true;
      stop();
      const list = this._subs.get(listener);
      if (list) {
        const at = list.indexOf(unsubscribe);
        if (at >= 0) list.splice(at, 1);
        if (list.length === 0) this._subs.delete(listener);
      }
    };
    const list = this._subs.get(listener) ?? [];
    list.push(unsubscribe);
    this._subs.set(listener, list);
    return unsubscribe;
  }

  down(listener: (value: T) => void): void {
    const list = this._subs.get(listener);
    if (list && list.length > 0) list[0]();
  }

  private derive<U>(subscribe: Subscribe, value: () => U): Stream<U> {
    return new Stream<U>(subscribe, value);
  }

  map<U>(f: (v: T) => U): Stream<U> {
    return this.derive(
      (fwd) => this._subscribe((v) => fwd(f(v))),
      () => f(this.value),
    );
  }

  filter(predicate: (v: T) => boolean): Stream<T> {
    return this.derive(
      (fwd) => this._subscribe((v) => predicate(v) && fwd(v)),
      () => this.value,
    );
  }

  when(predicate: (v: T) => boolean): Stream<T> {
    return this.filter(predicate);
  }

  distinct(): Stream<T> {
    let last: any = this.value;
    return this.derive(
      (fwd) =>
        this._subscribe((v) => {
          if (v === last) return;
          last = v;
          fwd(v);
        }),
      () => this.value,
    );
  }

  with<U>(other: { value: U }): Stream<[T, U]> {
    return this.derive(
      (fwd) => this._subscribe((v) => fwd([v, other.value])),
      () => [this.value, other.value] as [T, U],
    );
  }

  skip(n: number): Stream<T> {
    let seen = 0;
    return this.derive(
      (fwd) =>
        this._subscribe((v) => {
          if (seen < n) {
            seen++;
            return;
          }
          fwd(v);
        }),
      () => this.value,
    );
  }

  take(n: number): Stream<T> {
    let sent = 0;
    return this.derive(
      (fwd) =>
        this._subscribe((v) => {
          if (sent >= n) return;
          sent++;
          fwd(v);
        }),
      () => this.value,
    );
  }

  debounce(ms: number): Stream<T> {
    return this.derive(
      (fwd) => {
        let timer: ReturnType<typeof setTimeout> | null = null;
        const stop = this._subscribe((v) => {
          if (timer !== null) clearTimeout(timer);
          timer = setTimeout(() => {
            timer = null;
            fwd(v);
          }, ms);
        });
        return () => {
          if (timer !== null) clearTimeout(timer);
          timer = null;
          stop();
        };
      },
      () => this.value,
    );
  }

  delay(ms: number): Stream<T> {
    return this.debounce(ms);
  }

  async<U>(fn: (v: T, signal: AbortSignal) => U | Promise<U>): Stream<U> {
    return this.derive(
      (fwd) => {
        let current: AbortController | null = null;
        const stop = this._subscribe((v) => {
          current?.abort();
          const ctrl = new AbortController();
          current = ctrl;
          let pending: Promise<U>;
          try {
            pending = Promise.resolve(fn(v, ctrl.signal));
          } catch (error) {
            pending = Promise.reject(error);
          }
          pending.then(
            (result) => {
              if (!ctrl.signal.aborted) fwd(result);
            },
            (error) => {
              if (!ctrl.signal.aborted) console.error("Fx Async Error:", error);
            },
          );
        });
        return () => {
          current?.abort();
          current = null;
          stop();
        };
      },
      () => undefined as U,
    );
  }

  catch(_fn: (error: unknown) => void): Stream<T> {
    return this;
  }

  fromEvent(name: string): Stream<Event> {
    return this.derive(
      (fwd) => {
        const target: any = this.value;
        target?.addEventListener?.(name, fwd);
        return () => target?.removeEventListener?.(name, fwd);
      },
      () => undefined as unknown as Event,
    );
  }

  chain<U>(fn: (forward: (value: U) => void, v: T) => void): Stream<U> {
    return this.derive(
      (fwd) => this._subscribe((v) => fn(fwd, v)),
      () => this.value as unknown as U,
    );
  }

  wrap<U>(_ignored: unknown, make: (forward: (value: U) => void) => ((v: T) => void) & { _cleanup?: () => void }): Stream<U> {
    return this.derive(
      (fwd) => {
        const inner = make(fwd);
        const stop = this._subscribe(inner);
        return () => {
          stop();
          inner._cleanup?.();
        };
      },
      () => this.value as unknown as U,
    );
  }
}

function isSource(x: any): x is Source {
  return (
    x !== null &&
    (typeof x === "object" || typeof x === "function") &&
    "value" in x &&
    typeof x.up === "function" &&
    typeof x.down === "function"
  );
}

function fromSource<T>(source: Source<T>): Stream<T> {
  if (source instanceof Stream) return source;
  return new Stream<T>(
    (fwd) => {
      const listener = (v: T) => fwd(v);
      source.up(listener);
      return () => source.down(listener);
    },
    () => source.value,
  );
}

export function fx<T = any>(source: any): Stream<T> {
  if (Array.isArray(source)) {
    const streams = source.map((s) => fx(s));
    const values = () => streams.map((s) => s.value);
    return new Stream<any>(
      (fwd) => {
        const stops = streams.map((s) => s.up(() => fwd(values())));
        return () => stops.forEach((stop) => stop());
      },
      values,
    ) as Stream<T>;
  }
  if (isSource(source)) return fromSource(source as Source<T>);
  return new Stream<T>(
    () => () => {},
    () => source,
  );
}
