#!/usr/bin/env escript
%% -*- erlang -*-
%%! -sname etfcodec_interop -start_epmd false -dist_listen false
%% The Erlang side of the interoperability tests, one run per direction:
%%   gen OUT SEED      writes a seeded corpus of terms to OUT (JSON): for each term a
%%                     typed description, as Erlang sees it, and its term_to_binary forms
%%   read IN OUT       reads length-prefixed external terms from IN and writes the
%%                     description of each (or the error binary_to_term raised) to OUT
%%   roundtrip TERMS   reads Erlang terms from TERMS (file:consult), prints each one's
%%                     term_to_binary in base64, then reads one base64 line per term
%%                     from stdin and answers whether it decodes to the same term
%% The node is distributed (short name, no epmd, no listener) so identifiers
%% carry a real node name and a nonzero creation.
-mode(compile).

main(["gen", OutFile, SeedText]) -> generate(OutFile, SeedText);
main(["read", InFile, OutFile]) -> read_terms(InFile, OutFile);
main(["roundtrip", TermsFile]) -> roundtrip(TermsFile);
main(["same", InFile, OutFile]) -> same_terms(InFile, OutFile);
main(["ping"]) -> io:format("~s~n", [erlang:system_info(otp_release)]);
main(_) ->
    io:format(standard_error, "usage: erlang_peer.escript gen OUT SEED | read IN OUT | roundtrip TERMS | same IN OUT | ping~n", []),
    halt(2).

generate(OutFile, SeedText) ->
    Seed = list_to_integer(SeedText),
    rand:seed(exsss, {Seed, Seed * 7 + 1, Seed * 13 + 2}),
    Entries = [entry(Kind, Term, all_variants()) || {Kind, Term} <- terms()]
        ++ [entry(old_float, F, [mv0]) || F <- float_sample(3000)],
    Header = [{<<"otp">>, list_to_binary(erlang:system_info(otp_release))},
              {<<"node">>, describe(node())},
              {<<"creation">>, erlang:system_info(creation)},
              {<<"defaultMinor">>, default_minor_version()},
              {<<"seed">>, Seed}],
    Json = json({obj, [{<<"header">>, {obj, Header}}, {<<"terms">>, Entries}]}),
    ok = file:write_file(OutFile, Json),
    io:format("~b terms~n", [length(Entries)]).

all_variants() -> [plain, compressed, mv0, mv1, mv2].

%% OTP 26 moved the default from Latin-1 to UTF-8 atoms; the reader of the
%% corpus needs to know which one the plain form used.
default_minor_version() ->
    case term_to_binary(list_to_atom([233])) of
        <<131, 100, _/binary>> -> 1;
        <<131, 115, _/binary>> -> 1;
        _ -> 2
    end.

entry(Kind, Term, Variants) ->
    Forms = [{atom_to_binary(V), base64:encode(encode_as(V, Term))} || V <- Variants],
    {obj, [{<<"kind">>, atom_to_binary(Kind)},
           {<<"term">>, describe(Term)},
           {<<"forms">>, {obj, Forms}}]}.

encode_as(plain, T) -> term_to_binary(T);
encode_as(compressed, T) -> term_to_binary(T, [compressed]);
encode_as(mv0, T) -> term_to_binary(T, [{minor_version, 0}]);
encode_as(mv1, T) -> term_to_binary(T, [{minor_version, 1}]);
encode_as(mv2, T) -> term_to_binary(T, [{minor_version, 2}]).

%% ---------------------------------------------------------------- the terms

terms() ->
    lists:append([
        tag(atom, atoms()),
        tag(integer, integers()),
        tag(float, floats()),
        tag(binary, binaries()),
        tag(bitstring, [<<1:3>>, <<"ab", 5:4>>]),
        tag(byte_string, byte_strings()),
        tag(list, lists()),
        tag(improper_list, [[1 | 2], [a, b | c], [<<"x">> | <<"y">>], [[] | {}]]),
        tag(tuple, tuples()),
        tag(map, maps()),
        tag(nested, nested()),
        tag(identifier, identifiers()),
        tag(local_fun, [fun() -> ok end])
    ]).

tag(Kind, Terms) -> [{Kind, T} || T <- Terms].

atoms() ->
    Fixed = ['', a, true, false, nil, null, undefined, 'True', 'FALSE', 'Nil', 'NULL',
             'nil ', tru, truee, falsey, nul, 'null\0', ok, error, 'hello world',
             list_to_atom([233]), list_to_atom("caf" ++ [233]),
             list_to_atom([8364]), list_to_atom([16#1F600]), list_to_atom([26085, 26412]),
             list_to_atom(lists:duplicate(255, $x)),
             list_to_atom(lists:duplicate(254, $y)),
             list_to_atom(lists:duplicate(255, 233)),
             list_to_atom(lists:duplicate(255, 8364)),
             list_to_atom(lists:duplicate(255, 16#1F600)),
             list_to_atom(lists:duplicate(86, 8364))],
    Pool = lists:seq($a, $z) ++ "_@." ++ [233, 246, 8364, 1046, 26085, 16#1F600],
    Fixed ++ [list_to_atom(random_chars(Pool, rand:uniform(256) - 1)) || _ <- lists:seq(1, 40)].

integers() ->
    P = fun(E) -> 1 bsl E end,
    Edges = [0, 1, 2, 127, 128, 254, 255, 256, 257, 65535, 65536, -1, -2, -128, -255, -256, -257,
             P(31) - 1, P(31), P(31) + 1, -P(31), -P(31) - 1, -P(31) + 1,
             P(32) - 1, P(32), P(32) + 1, -P(32) + 1, -P(32), -P(32) - 1,
             P(53) - 1, P(53), P(53) + 1, -P(53), -P(53) - 1,
             P(63) - 1, P(63), -P(63), -P(63) - 1,
             P(64) - 1, P(64), P(64) + 1, -P(64) + 1, -P(64), -P(64) - 1,
             P(8 * 255) - 1, P(8 * 255), -(P(8 * 255) - 1), -P(8 * 255),
             P(8 * 256) - 1, P(8 * 256), P(100000), -P(100000) + 12345],
    Sized = [sign_of(I) * random_magnitude(Bytes)
             || {I, Bytes} <- lists:zip(lists:seq(1, 120), random_sizes(120))],
    Small = [rand:uniform(P(32)) - P(31) - 1 || _ <- lists:seq(1, 60)],
    Edges ++ Sized ++ Small.

sign_of(I) when I rem 2 =:= 0 -> 1;
sign_of(_) -> -1.

random_sizes(N) ->
    [case I rem 4 of
         0 -> rand:uniform(8);
         1 -> 8 + rand:uniform(24);
         2 -> 240 + rand:uniform(40);
         3 -> rand:uniform(3000)
     end || I <- lists:seq(1, N)].

%% A magnitude whose most significant byte is nonzero, so it needs exactly Bytes bytes.
random_magnitude(Bytes) ->
    Low = binary:decode_unsigned(rand:bytes(Bytes - 1)),
    (rand:uniform(255) bsl (8 * (Bytes - 1))) bor Low.

floats() ->
    [bits_float(B) || B <- [0, 16#8000000000000000, 1, 16#000FFFFFFFFFFFFF,
                            16#0010000000000000, 16#7FEFFFFFFFFFFFFF,
                            16#FFEFFFFFFFFFFFFF, 16#8000000000000001]]
        ++ [1.5, -1.5, 0.1, 0.2, 0.30000000000000004, 1.0, -1.0, 2.0, 255.0, 256.0,
            2147483648.0, 4294967296.0, 9007199254740992.0, 1.0e300, -1.0e300, 1.0e-300,
            6.02214076e23, 3.141592653589793, 123456789.125]
        ++ float_sample(200).

bits_float(Bits) ->
    <<F/float>> = <<Bits:64>>,
    F.

%% Doubles of every class; NaN and the infinities cannot be Erlang terms.
float_sample(N) ->
    [sample_float(I rem 6) || I <- lists:seq(1, N)].

sample_float(0) -> finite_from_bits(rand:uniform(1 bsl 64) - 1);
sample_float(1) -> bits_float((rand:uniform(2) - 1) bsl 63 bor (rand:uniform(1 bsl 52) - 1));
sample_float(2) -> bits_float(((2046 - rand:uniform(20)) bsl 52) bor (rand:uniform(1 bsl 52) - 1));
sample_float(3) -> bits_float(((rand:uniform(20)) bsl 52) bor (rand:uniform(1 bsl 52) - 1));
sample_float(4) -> float(rand:uniform(1 bsl 53)) * (3 - 2 * rand:uniform(2));
sample_float(5) -> rand:uniform(1000000) / 1000.

finite_from_bits(Bits) ->
    case (Bits bsr 52) band 2047 of
        2047 -> finite_from_bits(Bits bxor (1 bsl 62));
        _ -> bits_float(Bits)
    end.

binaries() ->
    [<<>>, <<"abc">>, <<0, 1, 2, 0>>, <<"caf", 195, 169>>, <<"€ and 😀"/utf8>>,
     unicode:characters_to_binary([26085, 26412, 35486]),
     <<255, 254, 128, 97>>, <<237, 160, 128>>,
     unicode:characters_to_binary(random_chars([$a, 233, 8364, 16#1F600, 16#10FFFF, 0], 20000)),
     binary:copy(<<"x">>, 70000)].

byte_strings() ->
    ["", "abc", [0], [255], lists:seq(0, 255), lists:duplicate(65535, 7),
     [rand:uniform(256) - 1 || _ <- lists:seq(1, 1000)]].

lists() ->
    [[1], [256], [-1], [a, b], [<<"a">>, 1.5, [], {}],
     lists:duplicate(65536, 7),
     lists:seq(1, 100000),
     [[], [[]], [[[]]]],
     lists:seq(250, 260)].

tuples() ->
    [{}, {1}, {a, b}, {ok, <<"x">>, [1, 2]},
     list_to_tuple(lists:seq(1, 255)), list_to_tuple(lists:seq(1, 256)),
     list_to_tuple([{I} || I <- lists:seq(1, 3000)])].

maps() ->
    Big = fun(N, KeyFun) -> maps:from_list([{KeyFun(I), I} || I <- lists:seq(1, N)]) end,
    [#{}, #{a => 1}, #{<<"a">> => 1, <<"b">> => [2]}, #{1 => one, 2 => two},
     #{{1, 2} => pair, {} => empty}, #{true => t, false => f, nil => n, undefined => u},
     #{-1 => neg, 1.5 => float, (1 bsl 70) => big, [] => nil_key},
     %% keys that name the same property: the last pair in the encoding wins
     #{1 => int, <<"1">> => bin, '1' => atom, 1.0 => float},
     #{[1, 2] => list, {1, 2} => tuple, <<"1,2">> => bin},
     #{<<"__proto__">> => 1, <<"constructor">> => 2, <<"toString">> => 3},
     #{a => #{b => #{c => []}}},
     Big(33, fun(I) -> list_to_atom("k" ++ integer_to_list(I)) end),
     Big(100, fun(I) -> integer_to_binary(I * 1000) end),
     Big(1000, fun(I) -> I * 3 end),
     Big(500, fun(I) -> {I, I + 1} end),
     maps:from_list([{mixed_key(I), I} || I <- lists:seq(1, 200)])].

%% Distinct JavaScript property names on purpose: a large map's pair order is its hash order.
mixed_key(I) ->
    case I rem 4 of
        0 -> I;
        1 -> list_to_atom("atom" ++ integer_to_list(I));
        2 -> <<"bin", (integer_to_binary(I))/binary>>;
        3 -> {tuple, I}
    end.

nested() ->
    Deep = fun(N, Wrap) -> lists:foldl(fun(_, Acc) -> Wrap(Acc) end, leaf, lists:seq(1, N)) end,
    [Deep(500, fun(X) -> [X] end),
     Deep(300, fun(X) -> {X} end),
     Deep(200, fun(X) -> #{k => X} end),
     Deep(900, fun(X) -> [1, X] end)]
        ++ [random_tree(4) || _ <- lists:seq(1, 60)].

random_tree(0) -> random_leaf();
random_tree(D) ->
    N = rand:uniform(5) - 1,
    case rand:uniform(4) of
        1 -> [random_tree(D - 1) || _ <- lists:seq(1, N)];
        2 -> list_to_tuple([random_tree(D - 1) || _ <- lists:seq(1, N)]);
        3 -> maps:from_list([{random_key(), random_tree(D - 1)} || _ <- lists:seq(1, N)]);
        4 -> random_leaf()
    end.

random_key() ->
    case rand:uniform(3) of
        1 -> list_to_atom("k" ++ integer_to_list(rand:uniform(20)));
        2 -> integer_to_binary(rand:uniform(20));
        3 -> rand:uniform(20)
    end.

random_leaf() ->
    case rand:uniform(7) of
        1 -> rand:uniform(1000) - 500;
        2 -> rand:uniform(1 bsl 80) - (1 bsl 79);
        3 -> rand:uniform() * 1.0e6;
        4 -> lists:nth(rand:uniform(4), [true, false, nil, ok]);
        5 -> unicode:characters_to_binary(random_chars([$a, $z, 233, 8364], rand:uniform(8)));
        6 -> [rand:uniform(256) - 1 || _ <- lists:seq(1, rand:uniform(5))];
        7 -> []
    end.

identifiers() ->
    Self = self(),
    Other = spawn(fun() -> receive stop -> ok end end),
    Ref = make_ref(),
    Monitor = erlang:monitor(process, Other),
    Alias = alias(),
    AliasMonitor = erlang:monitor(process, Other, [{alias, explicit_unalias}]),
    Port = hd(erlang:ports()),
    [Self, Other, Ref, Monitor, Alias, AliasMonitor, Port, lists:last(erlang:ports()),
     fun erlang:abs/1, fun lists:map/2, fun 'True':nil/0, fun unknown_module:f/255,
     {Self, Ref, Port}, #{pid => Self, ref => Ref}, [fun erlang:abs/1, Other]].

random_chars(Pool, N) ->
    [lists:nth(rand:uniform(length(Pool)), Pool) || _ <- lists:seq(1, N)].

%% ------------------------------------------------------- etfcodec -> Erlang

read_terms(InFile, OutFile) ->
    {ok, Data} = file:read_file(InFile),
    Results = [read_one(B) || B <- split_frames(Data)],
    ok = file:write_file(OutFile, json(Results)).

split_frames(<<>>) -> [];
split_frames(<<Len:32, Bytes:Len/binary, Rest/binary>>) -> [Bytes | split_frames(Rest)].

%% Frames in pairs, the bytes Erlang wrote and the bytes etfcodec made of them: whether
%% Erlang reads the second as a term =:= to the first.
same_terms(InFile, OutFile) ->
    {ok, Data} = file:read_file(InFile),
    ok = file:write_file(OutFile, json(same_pairs(split_frames(Data)))).

same_pairs([]) -> [];
same_pairs([Original, Made | Rest]) -> [same_one(binary_to_term(Original), Made) | same_pairs(Rest)].

same_one(Term, Made) ->
    try binary_to_term(Made) of
        Again when Again =:= Term -> <<"ok">>;
        Other -> [<<"differs">>, describe(Other)]
    catch
        error:Reason -> [<<"error">>, atom_to_binary(Reason)]
    end.

read_one(Bytes) ->
    try binary_to_term(Bytes) of
        Term -> describe(Term)
    catch
        error:Reason -> [<<"error">>, atom_to_binary(Reason)]
    end.

%% The terms arrive in Erlang syntax; floats are written as {'$float', Bits} so
%% that their bits survive the text.
roundtrip(TermsFile) ->
    {ok, Texts} = file:consult(TermsFile),
    Terms = [from_text(T) || T <- Texts],
    [io:format("~s~n", [base64:encode(term_to_binary(T))]) || T <- Terms],
    io:format("done~n"),
    ok = io:setopts(standard_io, [binary]),
    [io:format("~s~n", [compare(T, io:get_line(standard_io, ""))]) || T <- Terms],
    ok.

from_text({'$float', Bits}) -> bits_float(Bits);
from_text(L) when is_list(L) -> [from_text(E) || E <- L];
from_text(M) when is_map(M) -> maps:from_list([{from_text(K), from_text(V)} || {K, V} <- maps:to_list(M)]);
from_text(T) -> T.

compare(_, eof) -> <<"eof">>;
compare(Term, Line) ->
    try binary_to_term(base64:decode(string:trim(Line))) of
        Term -> <<"ok">>;
        Other -> [<<"differs ">>, json(describe(Other))]
    catch
        error:Reason -> [<<"error ">>, atom_to_binary(Reason)]
    end.

%% ------------------------------------------------------------ descriptions

describe(T) when is_integer(T) -> [<<"int">>, integer_to_binary(T)];
describe(T) when is_float(T) -> <<Bits:64>> = <<T/float>>, [<<"float">>, hex64(Bits)];
describe(T) when is_atom(T) -> [<<"atom">>, atom_to_list(T)];
describe(T) when is_binary(T) -> [<<"bin">>, base64:encode(T)];
describe(T) when is_bitstring(T) -> [<<"bits">>];
describe(T) when is_list(T) ->
    case proper_list(T) of
        true -> [<<"list">>, [describe(E) || E <- T]];
        false -> [<<"improper">>]
    end;
describe(T) when is_tuple(T) -> [<<"tuple">>, [describe(E) || E <- tuple_to_list(T)]];
describe(T) when is_map(T) -> [<<"map">>, [[describe(K), describe(V)] || {K, V} <- maps:to_list(T)]];
describe(T) when is_pid(T) ->
    {match, [Id, Serial]} = re:run(pid_to_list(T), "^<0\\.(\\d+)\\.(\\d+)>$",
                                   [{capture, all_but_first, list}]),
    [<<"pid">>, describe(node(T)), list_to_integer(Id), list_to_integer(Serial), creation()];
describe(T) when is_port(T) ->
    {match, [Id]} = re:run(port_to_list(T), "^#Port<0\\.(\\d+)>$", [{capture, all_but_first, list}]),
    [<<"port">>, describe(node(T)), list_to_integer(Id), creation()];
describe(T) when is_reference(T) ->
    "#Ref<0." ++ Rest = ref_to_list(T),
    Words = [list_to_integer(W) || W <- string:lexemes(string:trim(Rest, trailing, ">"), ".")],
    [<<"ref">>, describe(node(T)), lists:reverse(Words), creation()];
describe(T) when is_function(T) ->
    case erlang:fun_info(T, type) of
        {type, external} ->
            {module, M} = erlang:fun_info(T, module),
            {name, F} = erlang:fun_info(T, name),
            {arity, A} = erlang:fun_info(T, arity),
            [<<"export">>, describe(M), describe(F), A];
        {type, local} ->
            [<<"localfun">>]
    end.

creation() -> erlang:system_info(creation).

proper_list([]) -> true;
proper_list([_ | T]) -> proper_list(T);
proper_list(_) -> false.

hex64(Bits) -> list_to_binary(io_lib:format("~16.16.0b", [Bits])).

%% -------------------------------------------------------------------- JSON
%% Only what the corpus needs: integers, ASCII binaries, lists and objects.

json(I) when is_integer(I) -> integer_to_binary(I);
json(B) when is_binary(B) -> [$", B, $"];
json({obj, Pairs}) ->
    [${, lists:join($,, [[json(K), $:, json(V)] || {K, V} <- Pairs]), $}];
json(L) when is_list(L) -> [$[, lists:join($,, [json(E) || E <- L]), $]].
